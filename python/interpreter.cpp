// Python itself, for running the module's tests on a cross build under the
// emulator: Debian's libpython of the target architecture (libpython3-dev:armhf)
// behind the interpreter's own main(), with the standard library of the
// same version that the build machine's Python has.
#include <Python.h>

int main(int argc, char **argv) {
    return Py_BytesMain(argc, argv);
}

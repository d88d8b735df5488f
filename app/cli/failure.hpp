// How the tool ends: sysexits codes and the message that goes with them.
#pragma once

#include <string>

namespace bme680::tool {

enum Exit : int {
    kOk = 0,
    kUsage = 64,
    kDataError = 65,
    kNoInput = 66,
    kNoDevice = 69,
    kCannotListen = 71,
    kIoError = 74,
    kNoData = 75,
    kPermission = 77,
};

struct Failure {
    int code = kIoError;
    std::string message;   // empty: end quietly
    int error_number = 0;  // the errno behind it, where there is one
};

// "bme680: warning: TEXT" on standard error: something the user should know
// that does not end the tool.
void warn(const std::string &text);

// Exit code for an errno from opening or using a device.
int code_for_errno(int err);

}  // namespace bme680::tool

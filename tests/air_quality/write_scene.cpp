// Writes a scene as a log the tool replays: one JSON object a line, with the
// keys `bme680 read --format json` writes, and the scene's "pollution" (the
// resistance over clean air's, which the tool does not read): what a
// perfect reference would give.
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>

#include "scenes.hpp"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr,
                     "usage: bme680-scene NAME (voc-event, humidity-step, drift-30-days, never-clean, "
                     "never-clean-aired-start, office, aired-every-3-days, room-changed, clean-60-days)\n");
        return 64;
    }
    try {
        const bme680::scenes::Scene scene = bme680::scenes::by_name(argv[1]);
        for (const bme680::scenes::Point &p : scene.points) {
            const time_t seconds = static_cast<time_t>(p.time_ms / 1000);
            std::tm tm{};
            gmtime_r(&seconds, &tm);
            char time[32];
            std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%S", &tm);
            const auto &c = p.conditions;
            if (std::printf("{\"time\":\"%s.%03dZ\",\"temperature_c\":%.2f,\"pressure_hpa\":%.2f,"
                            "\"humidity_pct\":%.3f,\"gas_ohm\":%.0f,\"gas_valid\":true,\"heat_stable\":true,"
                            "\"pollution\":%.4f}\n",
                            time, static_cast<int>(p.time_ms % 1000), c.temperature_c, c.pressure_pa / 100.0,
                            c.humidity_pct, c.gas_ohm, p.pollution) < 0) {
                std::perror("bme680-scene: writing");
                return 74;
            }
        }
        if (std::fflush(stdout) != 0) {
            std::perror("bme680-scene: writing");
            return 74;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bme680-scene: %s\n", e.what());
        return 64;
    }
    return 0;
}

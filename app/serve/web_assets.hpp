// The live page's files, built into the tool.
#pragma once

#include <span>
#include <string_view>

namespace bme680::web {

struct Asset {
    std::string_view name;  // "index.html", "app.js", ...
    std::string_view type;  // Content-Type
    std::string_view data;
};

std::span<const Asset> assets();

}  // namespace bme680::web

/*
 * Writes metric families as exposition text in two formats and picks the format a scraper gets.
 * MetricsWriter and LiveFamilies share family_header and sample_line_start, so both lay out their
 * lines alike; the first stores finished numbers, the second keeps pointers to counters and reads
 * them in write(). Both remember the current family's sample name, so family() must come before
 * the value() calls that belong to it. negotiate() stands apart: it runs the Accept header through
 * quality_for and offer once per format and compares the results.
 */
#include "outlets/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace bme680::outlets {
namespace {

constexpr std::string_view kTotal = "_total";

// Strictly longer, so a name that is just the suffix does not match, and cutting the suffix never
// leaves an empty family name.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() > suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

const char *type_name(MetricType type, Exposition format) {
    switch (type) {
        case MetricType::Counter:
            return "counter";
        case MetricType::Gauge:
            return "gauge";
        case MetricType::Unknown:
            break;
    }
    return format == Exposition::Text ? "untyped" : "unknown";
}

MetricType type_named(std::string_view name) {
    return name == "counter" ? MetricType::Counter : name == "gauge" ? MetricType::Gauge : MetricType::Unknown;
}

// Each input character is looked at once, so an added backslash is not escaped again. A raw
// newline would end the line early and break the exposition.
std::string escaped(std::string_view value, bool quote) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quote) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out;
}

// The header lines of a family in one format, and its samples' name.
void family_header(std::string_view name, MetricType type, std::string_view help, Exposition format, std::string &out,
                   std::string &sample_name) {
    // OpenMetrics names a counter's family without _total and its samples with it.
    std::string_view family = name;
    if (format == Exposition::OpenMetrics && type == MetricType::Counter && ends_with(name, kTotal)) {
        family = name.substr(0, name.size() - kTotal.size());
    }
    const bool open = format == Exposition::OpenMetrics;
    out.append("# HELP ").append(family).append(" ");
    out.append(open ? escape_help_openmetrics(help) : escape_help(help));
    out.append("\n# TYPE ").append(family).append(" ").append(type_name(type, format)).append("\n");
    sample_name.assign(family);
    // A counter named without the suffix gets it here too: "hits" and "hits_total" both give the
    // OpenMetrics family "hits" with samples "hits_total". The text format keeps the name as
    // given.
    if (open && type == MetricType::Counter) {
        sample_name.append(kTotal);
    }
}

void sample_line_start(const std::string &name, std::string_view labels, std::string &out) {
    out += name;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
}

void append_number(double v, std::string &out) {
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
    } else {
        // As %.10g prints it, without printf's locale.
        char text[40];
        // Ten significant digits: 1.0/3 becomes 0.3333333333. Even with sign and exponent the
        // result stays well inside 40 characters.
        const auto end = std::to_chars(text, text + sizeof text, v, std::chars_format::general, 10).ptr;
        out.append(text, end);
    }
}

}  // namespace

std::string metric_number(double v) {
    std::string out;
    append_number(v, out);
    return out;
}

std::string escape_label(std::string_view value) {
    return escaped(value, true);
}

std::string escape_help(std::string_view help) {
    return escaped(help, false);
}

std::string escape_help_openmetrics(std::string_view help) {
    return escaped(help, true);
}

void MetricsWriter::family(std::string_view name, MetricType type, std::string_view help) {
    family_header(name, type, help, Exposition::Text, text_, text_name_);
    family_header(name, type, help, Exposition::OpenMetrics, openmetrics_, openmetrics_name_);
}

void MetricsWriter::family(const char *name, const char *type, const char *help) {
    family(std::string_view{name}, type_named(type), std::string_view{help});
}

void MetricsWriter::value(std::string_view labels, double v) {
    sample_line_start(text_name_, labels, text_);
    append_number(v, text_);
    text_ += '\n';
    sample_line_start(openmetrics_name_, labels, openmetrics_);
    append_number(v, openmetrics_);
    openmetrics_ += '\n';
}

// Label names go in as given; only the values are escaped. The pairs {"a", "x"}, {"b", "y"} become
// a="x",b="y", and an empty list ends as a sample without braces.
void MetricsWriter::value(std::initializer_list<std::pair<std::string_view, std::string_view>> labels, double v) {
    std::string text;
    for (const auto &[name, value] : labels) {
        if (!text.empty()) {
            text += ',';
        }
        text.append(name).append("=\"").append(escape_label(value)).append("\"");
    }
    this->value(std::string_view{text}, v);
}

// The current family becomes the other writer's last one, so a value() that follows adds a sample
// there. After an empty writer no family is current until family() is called.
void MetricsWriter::append(const MetricsWriter &more) {
    text_ += more.text_;
    openmetrics_ += more.openmetrics_;
    text_name_ = more.text_name_;
    openmetrics_name_ = more.openmetrics_name_;
}

// Headers are appended to what is pending, so a family that got no sample keeps its header, ahead
// of the next one's.
void LiveFamilies::family(std::string_view name, MetricType type, std::string_view help) {
    for (const Exposition format : {Exposition::Text, Exposition::OpenMetrics}) {
        const auto i = static_cast<std::size_t>(format);
        family_header(name, type, help, format, pending_[i], names_[i]);
    }
}

// Only the counter's address is kept, so the counter must outlive this object; the labels are
// copied.
void LiveFamilies::value(std::string_view labels, const std::atomic<uint64_t> &source) {
    Line line;
    for (std::size_t i = 0; i < 2; ++i) {
        line.before[i] = std::move(pending_[i]);
        // The first sample takes the pending header with it and later ones find none, so a header
        // is written once. A moved-from string has no promised content, hence the clear.
        pending_[i].clear();
        sample_line_start(names_[i], labels, line.before[i]);
    }
    line.source = &source;
    lines_.push_back(std::move(line));
}

// Each counter is loaded on its own, so one answer may mix values of slightly different moments.
// Nothing guards lines_, so family() and value() must not run at the same time as this.
void LiveFamilies::write(Exposition format, std::string &out) const {
    const auto i = static_cast<std::size_t>(format);
    // Written into room made once: a scrape writes this into every answer.
    constexpr std::size_t kDigits = 20;  // of the largest 64-bit count
    std::size_t bytes = pending_[i].size();
    for (const Line &line : lines_) {
        // An upper bound, cut to the real length at the end: a count of 7 uses one of its 20
        // digits and leaves 19 characters to trim.
        bytes += line.before[i].size() + kDigits + 1;
    }
    const std::size_t from = out.size();
    out.resize(from + bytes);
    char *at = out.data() + from;
    for (const Line &line : lines_) {
        at = std::copy(line.before[i].begin(), line.before[i].end(), at);
        at = std::to_chars(at, at + kDigits, line.source->load(std::memory_order_relaxed)).ptr;
        *at++ = '\n';
    }
    at = std::copy(pending_[i].begin(), pending_[i].end(), at);
    out.resize(static_cast<std::size_t>(at - out.data()));
}

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// A quality value, 0 to 1 with up to three decimals; -1 when malformed.
int quality_of(std::string_view q) {
    // Five characters is the longest form, as in "0.125"; "0.1234" is refused.
    if (q.empty() || q.size() > 5 || (q[0] != '0' && q[0] != '1')) {
        return -1;
    }
    int milli = (q[0] - '0') * 1000;
    if (q.size() > 1) {
        if (q[1] != '.') {
            return -1;
        }
        // The scale runs 100, 10, 1, so "0.25" gives 200 + 50 = 250.
        int scale = 100;
        for (const char c : q.substr(2)) {
            if (c < '0' || c > '9') {
                return -1;
            }
            milli += (c - '0') * scale;
            scale /= 10;
        }
    }
    // "1.5" passes the digit checks as 1500 and is refused here.
    return milli <= 1000 ? milli : -1;
}

// What a media range offers a format: how specific a match it is (0 none,
// 1 */*, 2 type/*, 3 the type itself) and at what quality (in thousandths).
struct Offer {
    int specificity = 0;
    int quality = 0;
};

Offer offer(std::string_view range, std::string_view type, std::string_view subtype, std::string_view version) {
    Offer o;
    std::string_view media = range.substr(0, range.find(';'));
    std::string_view params = media.size() < range.size() ? range.substr(media.size() + 1) : std::string_view{};
    media = trim(media);
    const auto slash = media.find('/');
    if (slash == std::string_view::npos) {
        return o;
    }
    const std::string_view t = trim(media.substr(0, slash));
    const std::string_view s = trim(media.substr(slash + 1));
    if (t == "*" && s == "*") {
        o.specificity = 1;
    } else if (same_text(t, type) && s == "*") {
        o.specificity = 2;
    } else if (same_text(t, type) && same_text(s, subtype)) {
        o.specificity = 3;
    } else {
        return o;
    }
    o.quality = 1000;
    while (!params.empty()) {
        const auto semicolon = params.find(';');
        const std::string_view param = trim(params.substr(0, semicolon));
        params = semicolon == std::string_view::npos ? std::string_view{} : params.substr(semicolon + 1);
        const auto eq = param.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        const std::string_view name = trim(param.substr(0, eq));
        const std::string_view value = trim(param.substr(eq + 1));
        if (same_text(name, "q")) {
            o.quality = quality_of(value);
            if (o.quality < 0) {
                return Offer{};  // a malformed range offers nothing
            }
            break;  // what follows q are extensions
        }
        // Only the exact type is held to its version; wildcards ignore the parameter. A version
        // placed after q is not looked at, as the loop has ended by then.
        if (o.specificity == 3 && same_text(name, "version") && value != version) {
            return Offer{};  // a version this service does not write
        }
    }
    return o;
}

// The quality an Accept header gives a format: that of the most specific
// range naming it, 0 when none does.
int quality_for(std::string_view accept, std::string_view type, std::string_view subtype, std::string_view version) {
    Offer best;
    while (!accept.empty()) {
        const auto comma = accept.find(',');
        const Offer o = offer(accept.substr(0, comma), type, subtype, version);
        if (o.specificity > best.specificity) {
            best = o;
        }
        accept = comma == std::string_view::npos ? std::string_view{} : accept.substr(comma + 1);
    }
    return best.quality;
}

}  // namespace

Exposition negotiate(std::string_view accept) {
    const int openmetrics = quality_for(accept, "application", "openmetrics-text", "1.0.0");
    const int text = quality_for(accept, "text", "plain", "0.0.4");
    return openmetrics > 0 && openmetrics > text ? Exposition::OpenMetrics : Exposition::Text;
}

}  // namespace bme680::outlets

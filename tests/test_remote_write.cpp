// The remote-write outlet's encoding: the protobuf of a WriteRequest as the
// receiver decodes it, snappy, and the exposition read back as series.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "outlets/remote_write.hpp"

namespace bme680::outlets {
namespace {

// Checks the bytes that leave for a remote-write receiver and the steps on either side of them.
// Exposition text is parsed into labelled samples, samples are encoded as a protobuf WriteRequest,
// and the result is packed with snappy; the queue's text form of a sample and the writer's
// start-up checks are tested apart from that path. Expected messages are spelled out byte by byte
// with the helper below, so a mistake in the encoder cannot hide in a matching decoder. The tests
// share no state and send nothing to a receiver.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (const int b : list) {
        out += static_cast<char>(b);
    }
    return out;
}

TEST(RemoteWriteEncoding, OneSampleIsTheWireFormatOfAWriteRequest) {
    // The lengths nest: the first label takes 2 + 8 + 2 + 1 = 13 bytes and the second 2 + 3 + 2 +
    // 1 = 8. The sample takes 9 for the double and 2 for the timestamp, so 11. With a tag and a
    // length byte each, the series is 15 + 10 + 13 = 38. The double is little-endian, so 1.0 ends
    // in f0 3f.
    const SeriesSample s{{{"__name__", "a"}, {"job", "b"}}, 1.0, 5};
    // WriteRequest.timeseries(1) { labels(1) {name(1) value(2)} ... samples(2) {value(1): double, timestamp(2)} }
    const std::string expected = bytes({0x0a, 38, 0x0a, 13, 0x0a, 8}) + "__name__" + bytes({0x12, 1}) + "a" +
                                 bytes({0x0a, 8, 0x0a, 3}) + "job" + bytes({0x12, 1}) + "b" +
                                 bytes({0x12, 11, 0x09, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f, 0x10, 5});
    EXPECT_EQ(encode_write_request({&s}), expected);
}

TEST(RemoteWriteEncoding, SamplesOfOneSeriesShareItInOrderAndOthersFollow) {
    const SeriesSample a1{{{"__name__", "a"}}, 2.0, 1000};
    const SeriesSample b{{{"__name__", "b"}}, 3.0, 1000};
    const SeriesSample a2{{{"__name__", "a"}}, 4.0, 2000};
    // The samples of a are split by b on purpose: an encoder that merged only neighbours would
    // emit a twice.
    const std::string out = encode_write_request({&a1, &b, &a2});
    // Series a first with both of its samples (timestamps 1000 and 2000 as
    // varints e8 07 and d0 0f), then b.
    const std::string label_a = bytes({0x0a, 13, 0x0a, 8}) + "__name__" + bytes({0x12, 1}) + "a";
    // The length is 12, one more than for a timestamp below 128, because 1000 needs two varint
    // bytes: 0x68 + 7 * 128.
    const std::string sample2 = bytes({0x12, 12, 0x09, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x10, 0xe8, 0x07});
    const std::string sample4 = bytes({0x12, 12, 0x09, 0, 0, 0, 0, 0, 0, 0x10, 0x40, 0x10, 0xd0, 0x0f});
    const std::string series_a = label_a + sample2 + sample4;
    ASSERT_GT(out.size(), series_a.size() + 2);
    // Series a is 15 + 14 + 14 = 43 bytes, below 128, so its length fits the single byte written
    // here.
    EXPECT_EQ(out.substr(0, 2 + series_a.size()), bytes({0x0a, static_cast<int>(series_a.size())}) + series_a);
    // The search starts behind series a, so b is found only if it follows.
    EXPECT_NE(out.find(bytes({0x12, 1}) + "b", 2 + series_a.size()), std::string::npos);
}

TEST(RemoteWriteEncoding, NegativeTimesAreTenByteVarints) {
    const SeriesSample s{{{"__name__", "a"}}, 0.0, -1};
    const std::string out = encode_write_request({&s});
    // An int64 of -1 is 64 one bits: nine bytes carry 63 of them and the tenth the last. With the
    // tag 0x10 that makes the 11 bytes compared.
    EXPECT_EQ(out.substr(out.size() - 11), bytes({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
}

TEST(RemoteWriteEncoding, SnappyRoundTrips) {
    std::string raw;
    for (int i = 0; i < 200; ++i) {
        raw += "bme680_temperature_celsius{sensor=\"kitchen\"} 21.5\n";
    }
    const auto packed = snappy_compress(raw);
    ASSERT_TRUE(packed) << packed.failure().message;
    // 200 equal lines must shrink more than tenfold, which output stored as literals would not.
    EXPECT_LT(packed.value().size(), raw.size() / 10);
    const auto back = snappy_uncompress(packed.value());
    ASSERT_TRUE(back) << back.failure().message;
    EXPECT_EQ(back.value(), raw);
    // Snappy data opens with its uncompressed length as a varint of at most 32 bits; five bytes of
    // 0xff overrun that, so the header itself is unreadable.
    const auto junk = snappy_uncompress("\xff\xff\xff\xff\xff junk");
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.failure().code, station::kDataError);
}

TEST(RemoteWriteExposition, LinesBecomeSeriesWithWhoTheStationIs) {
    const std::string text =
        "# HELP bme680_up 1 when up.\n# TYPE bme680_up gauge\n"
        "bme680_up{sensor=\"hall\"} 1\n"
        "bme680_errors_total{sensor=\"a \\\"b\\\" \\\\ c\\nd\",kind=\"bus\"} 3\n"
        "bme680_temperature_celsius{sensor=\"hall\"} 21.5\n"
        "process_open_fds 12\n"
        "odd{instance=\"mine\"} +Inf\n"
        "broken{sensor=\"x} 1\n"
        "also broken 1 2\n";
    // The last argument names metrics to leave out. Of seven sample lines, that drops the
    // temperature, and the unclosed quote and the line without a readable value drop two more,
    // leaving four.
    const auto series =
        parse_exposition(text, {{"instance", "pi-7"}, {"job", "bme680"}}, 1234, {"bme680_temperature_celsius"});
    ASSERT_EQ(series.size(), 4U);
    using Labels = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(series[0].labels,
              (Labels{{"__name__", "bme680_up"}, {"instance", "pi-7"}, {"job", "bme680"}, {"sensor", "hall"}}));
    EXPECT_EQ(series[0].value, 1);
    EXPECT_EQ(series[0].timestamp_ms, 1234);
    // Labels come out sorted by name, so kind precedes sensor although the text has them the other
    // way round, and the escapes are now a real quote, backslash and newline.
    EXPECT_EQ(series[1].labels, (Labels{{"__name__", "bme680_errors_total"},
                                        {"instance", "pi-7"},
                                        {"job", "bme680"},
                                        {"kind", "bus"},
                                        {"sensor", "a \"b\" \\ c\nd"}}));
    EXPECT_EQ(series[2].labels, (Labels{{"__name__", "process_open_fds"}, {"instance", "pi-7"}, {"job", "bme680"}}));
    // The station's own instance label gives way to the fleet's.
    EXPECT_EQ(series[3].labels, (Labels{{"__name__", "odd"}, {"instance", "pi-7"}, {"job", "bme680"}}));
    EXPECT_TRUE(std::isinf(series[3].value));
}

// A refusal has to come from start(), with a message that tells the user which option to change.
TEST(RemoteWriteOptions, RefusedWithTheOptionNamed) {
    struct Case {
        const char *url;
        const char *ca, *user, *password, *token;
        const char *says;
    };
    // Each row has one flaw: a scheme, a port above 65535, a CA file without TLS, half of a user
    // and password pair, or a secret file that cannot be read.
    const Case cases[] = {
        {"ftp://x/api", "", "", "", "", "--remote-write"},
        {"http://x:99999/api", "", "", "", "", "--remote-write"},
        {"http://x/api", "/ca.pem", "", "", "", "https://"},
        {"http://x/api", "", "u", "", "", "go together"},
        {"http://x/api", "", "", "/nonexistent/pw", "", "go together"},
        {"http://x/api", "", "u", "/nonexistent/pw", "", "--remote-write-password-file"},
        {"http://x/api", "", "", "", "/nonexistent/token", "--remote-write-token-file"},
    };
    for (const Case &c : cases) {
        RemoteWriteOptions options;
        options.url = c.url;
        options.ca_file = c.ca;
        options.user = c.user;
        options.password_file = c.password;
        options.token_file = c.token;
        RemoteWriter w(options);
        const auto f = w.start();
        ASSERT_TRUE(f.has_value()) << c.url;
        EXPECT_NE(f->message.find(c.says), std::string::npos) << f->message;
    }
}

}  // namespace
}  // namespace bme680::outlets

namespace bme680::outlets {
namespace {

TEST(RemoteWriteQueue, ASavedSampleReadsBackWhole) {
    // The values are awkward on purpose: 0.1 + 0.2 needs 17 significant digits to read back
    // exactly, one label holds a comma and quotes, another is empty, and the time is negative.
    const SeriesSample s{
        {{"__name__", "bme680_up"}, {"instance", "pi 7, \"north\""}, {"sensor", ""}}, 0.1 + 0.2, -1234567890123};
    SeriesSample back;
    ASSERT_TRUE(decode_queued_sample(encode_queued_sample(s), back));
    EXPECT_EQ(back.labels, s.labels);
    EXPECT_EQ(back.value, s.value);  // every bit of it
    EXPECT_EQ(back.timestamp_ms, s.timestamp_ms);
    // Fields end in a NUL. The cases are no input, a lone field, a first field that is no number,
    // a label name without a value, and a last field without its NUL. The explicit lengths keep
    // the embedded NULs, and the literals are split because \0 followed by a digit would read as
    // one octal escape.
    for (const std::string &bad : {std::string{}, std::string{"12\0", 3},
                                   std::string{"x\0"
                                               "1\0"
                                               "a\0"
                                               "b\0",
                                               8},
                                   std::string{"1\0"
                                               "1\0"
                                               "a\0",
                                               6},
                                   std::string{"1\0"
                                               "1\0"
                                               "a\0"
                                               "b",
                                               7}}) {
        // The sizes 0, 3, 8, 6 and 7 all differ, so the printed size identifies the failing case.
        EXPECT_FALSE(decode_queued_sample(bad, back)) << bad.size();
    }
}

}  // namespace
}  // namespace bme680::outlets

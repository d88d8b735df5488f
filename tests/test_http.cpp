// The HTTP front's pure pieces: request targets, content negotiation,
// base64 and the password checks, and the dispatcher's routing and refusals.
#include <gtest/gtest.h>

#include <crypt.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "http/base64.hpp"
#include "http/basic_auth.hpp"
#include "http/dispatcher.hpp"
#include "http/gzip.hpp"
#include "http/message.hpp"

namespace bme680::http {
namespace {

TEST(RequestTarget, SplitsAndDecodesPathAndQuery) {
    Request r;
    ASSERT_TRUE(parse_target("/api/v1/history?seconds=60&points=%33%30&name=a+b&flag&&x=", r));
    EXPECT_EQ(r.path, "/api/v1/history");
    ASSERT_NE(r.param("seconds"), nullptr);
    EXPECT_EQ(*r.param("seconds"), "60");
    EXPECT_EQ(*r.param("points"), "30");
    EXPECT_EQ(*r.param("name"), "a b");
    EXPECT_EQ(*r.param("flag"), "");
    EXPECT_EQ(*r.param("x"), "");
    EXPECT_EQ(r.param("missing"), nullptr);
    ASSERT_TRUE(parse_target("/a%2Fb+c", r));
    EXPECT_EQ(r.path, "/a/b+c");  // + is a space in a query only
}

TEST(RequestTarget, RefusesWhatIsNotAnOriginFormTarget) {
    for (const char *bad : {"", "metrics", "http://host/metrics", "/%", "/%4", "/%zz", "/?a=%g1", "/?%=1"}) {
        Request r;
        EXPECT_FALSE(parse_target(bad, r)) << bad;
    }
}

TEST(AcceptEncoding, TakesGzipUnlessRefused) {
    const std::pair<const char *, bool> cases[] = {
        {"gzip", true},       {"deflate, gzip;q=0.8", true}, {"br", false},     {"", false},
        {"gzip;q=0", false},  {"gzip; q=0.000", false},      {"*", true},       {"identity", false},
        {" gzip , br", true}, {"gzip;q=0.001", true},        {"x-gzip", false}, {"*;q=0", false},
    };
    for (const auto &[header, expected] : cases) {
        EXPECT_EQ(accepts_gzip(header), expected) << header;
    }
}

TEST(Gzip, MakesAGzipStream) {
    std::string packed;
    const std::string text(10000, 'a');
    ASSERT_TRUE(gzip(text, 1, packed));
    ASSERT_GE(packed.size(), 18U);
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);  // the gzip magic
    EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
    EXPECT_LT(packed.size(), 200U);
}

TEST(Base64, RoundTripsEveryLength) {
    const std::pair<const char *, const char *> known[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"alice:s3cret", "YWxpY2U6czNjcmV0"}};
    for (const auto &[plain, coded] : known) {
        EXPECT_EQ(base64_encode(plain), coded);
        std::string back;
        ASSERT_TRUE(base64_decode(coded, back));
        EXPECT_EQ(back, plain);
    }
    std::string out;
    EXPECT_FALSE(base64_decode("YW*j", out));
    EXPECT_FALSE(base64_decode("YW j", out));
}

TEST(Bcrypt, KnowsTheShapeOfAHash) {
    const std::string good = "$2b$10$" + std::string(53, 'a');
    EXPECT_TRUE(is_bcrypt_hash(good));
    EXPECT_TRUE(is_bcrypt_hash("$2y$04$" + std::string(53, '.')));
    const std::vector<std::string> bad_hashes = {"plaintext",
                                                 "$1$abc$def",
                                                 "$2b$10$" + std::string(52, 'a'),
                                                 "$2x$10$" + std::string(53, 'a'),
                                                 "$2b$1a$" + std::string(53, 'a'),
                                                 "$2b$10$" + std::string(52, 'a') + "!",
                                                 "$2b$10$" + std::string(61, 'a')};
    for (const std::string &bad : bad_hashes) {
        EXPECT_FALSE(is_bcrypt_hash(bad)) << bad;
    }
}

std::string hash_of(const char *password) {
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
    EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt.data(), static_cast<int>(salt.size())), nullptr);
    crypt_data data{};
    return crypt_r(password, salt.data(), &data);
}

std::string basic(const std::string &pair) {
    return "Basic " + base64_encode(pair);
}

// An unknown user is hashed against a decoy of the users' own cost: the
// answer's time does not tell which names exist.
TEST(BasicAuth, UnknownUsersCostWhatKnownOnesCost) {
    BasicAuth auth({{"alice", hash_of("s3cret")}});
    // Costs 4 and 10 differ 64 times: the bound is loose for a shared machine.
    const auto time_of = [&auth](const std::string &pair) {
        auto best = std::chrono::steady_clock::duration::max();
        for (int round = 0; round < 3; ++round) {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < 10; ++i) {
                (void)auth.verify(basic(pair));
            }
            best = std::min(best, std::chrono::steady_clock::now() - start);
        }
        return best;
    };
    const auto known = time_of("alice:wrong");
    const auto unknown = time_of("mallory:wrong");
    EXPECT_LT(unknown, known * 8);
    EXPECT_LT(known, unknown * 8);
}

TEST(BasicAuth, VerifiesAndRemembersOnlyTheRightPassword) {
    BasicAuth auth({{"alice", hash_of("s3cret")}});
    EXPECT_FALSE(auth.known(basic("alice:s3cret")));
    EXPECT_TRUE(auth.verify(basic("alice:s3cret")));
    EXPECT_TRUE(auth.known(basic("alice:s3cret")));
    for (const std::string &wrong : {basic("alice:guess"), basic("mallory:s3cret"), basic("alice"), basic(":s3cret"),
                                     std::string{"Bearer x"}, std::string{"Basic !!"}}) {
        EXPECT_FALSE(auth.verify(wrong)) << wrong;
        EXPECT_FALSE(auth.known(wrong)) << wrong;
    }
}

// Routes answered through the dispatcher, waiting for the reply wherever it
// is made.
Response ask(Dispatcher &d, const std::string &method, const std::string &target,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r;
    EXPECT_TRUE(parse_target(target, r));
    r.method = method;
    r.headers = std::move(headers);
    std::promise<Response> answer;
    auto got = answer.get_future();
    d.handle(std::move(r), [&answer](Response res) { answer.set_value(std::move(res)); });
    return got.get();
}

TEST(Dispatcher, RoutesRefusesAndCompresses) {
    Dispatcher d(1, 2);
    d.add("/small", {[](const Request &, Response &res) { res.body = "hi"; }});
    d.add("/big", {[](const Request &req, Response &res) { res.body = std::string(5000, 'x') + req.path; },
                   Route::Cost::Costly});
    EXPECT_EQ(ask(d, "GET", "/small").body, "hi");
    EXPECT_EQ(ask(d, "GET", "/nowhere").status, 404);
    const Response post = ask(d, "POST", "/small");
    EXPECT_EQ(post.status, 405);
    const Response big = ask(d, "GET", "/big", {{"accept-encoding", "gzip"}});
    EXPECT_EQ(big.status, 200);
    EXPECT_LT(big.body.size(), 200U);
    const Response plain = ask(d, "GET", "/big");
    EXPECT_EQ(plain.body.size(), 5004U);
    const Response tiny = ask(d, "GET", "/small", {{"accept-encoding", "gzip"}});
    EXPECT_EQ(tiny.body, "hi");  // too small to pay for compression
    d.shutdown();
}

TEST(Dispatcher, ProtectsEveryPathBehindThePassword) {
    Dispatcher d(1, 2);
    d.add("/metrics", {[](const Request &, Response &res) { res.body = "m"; }});
    d.protect(std::make_unique<BasicAuth>(std::map<std::string, std::string>{{"alice", hash_of("pw")}}));
    for (const char *path : {"/metrics", "/nowhere"}) {
        const Response bare = ask(d, "GET", path);
        EXPECT_EQ(bare.status, 401) << path;
        bool challenged = false;
        for (const auto &[name, value] : bare.headers) {
            challenged = challenged || (name == "WWW-Authenticate" && value.rfind("Basic ", 0) == 0);
        }
        EXPECT_TRUE(challenged) << path;
        EXPECT_EQ(ask(d, "GET", path, {{"authorization", basic("alice:nope")}}).status, 401) << path;
    }
    EXPECT_EQ(ask(d, "GET", "/metrics", {{"authorization", basic("alice:pw")}}).body, "m");
    // Once verified, the same credentials are answered without hashing again.
    EXPECT_EQ(ask(d, "GET", "/metrics", {{"authorization", basic("alice:pw")}}).body, "m");
    EXPECT_EQ(ask(d, "GET", "/nowhere", {{"authorization", basic("alice:pw")}}).status, 404);
    d.shutdown();
}

TEST(WorkerPool, RefusesBeyondItsQueue) {
    WorkerPool pool(1, 1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    ASSERT_TRUE(pool.try_post([&started, released] {
        started.set_value();
        released.wait();
    }));
    started.get_future().wait();         // the worker is busy
    EXPECT_TRUE(pool.try_post([] {}));   // one waits
    EXPECT_FALSE(pool.try_post([] {}));  // the next is refused
    release.set_value();
    pool.shutdown();
    EXPECT_FALSE(pool.try_post([] {}));
}

}  // namespace
}  // namespace bme680::http

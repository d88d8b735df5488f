// The HTTP front's pure pieces: request targets, content negotiation,
// base64 and the password checks, and the dispatcher's routing and refusals;
// then the front itself on a loopback port: its limits, its streamed answers
// and the memory they may hold.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/base64.hpp"
#include "http/basic_auth.hpp"
#include "http/client.hpp"
#include "http/dispatcher.hpp"
#include "http/front.hpp"
#include "http/gzip.hpp"
#include "http/message.hpp"
#include "http/stream.hpp"
#include "outlets/formats.hpp"
#include "outlets/json_api.hpp"
#include "serve/routes.hpp"
#include "service/store.hpp"

namespace bme680::http {
namespace {

// Works from plain functions outwards: parsers and password checks are called directly, routes go
// through a Dispatcher, and the last group speaks raw bytes to a Front that runs on a LiveFront
// thread. A Dispatcher replies through a callback, possibly from a worker, so the helpers pass the
// reply through a promise and wait on its future. Tests that need a busy worker hold it on a
// shared future and release it before shutdown(). Streamed bodies are pulled with next() until it
// returns false, by drain() here and by the front in the socket tests, and are compared with text
// built independently.
TEST(RequestTarget, SplitsAndDecodesPathAndQuery) {
    Request r;
    // The target packs the edge cases together: %33%30 decodes to 30, && holds an empty field that
    // is passed over, and both a bare name and a name with nothing after the equals sign give an
    // empty value. A null pointer from param() therefore means absent, never empty.
    ASSERT_TRUE(parse_target("/api/v1/history?seconds=60&points=%33%30&name=a+b&flag&&x=", r));
    EXPECT_EQ(r.path, "/api/v1/history");
    ASSERT_NE(r.param("seconds"), nullptr);
    EXPECT_EQ(*r.param("seconds"), "60");
    EXPECT_EQ(*r.param("points"), "30");
    EXPECT_EQ(*r.param("name"), "a b");
    EXPECT_EQ(*r.param("flag"), "");
    EXPECT_EQ(*r.param("x"), "");
    EXPECT_EQ(r.param("missing"), nullptr);
    // The same Request is parsed into again, so the path of the first target must be replaced.
    ASSERT_TRUE(parse_target("/a%2Fb+c", r));
    EXPECT_EQ(r.path, "/a/b+c");  // + is a space in a query only
}

TEST(RequestTarget, RefusesWhatIsNotAnOriginFormTarget) {
    // In turn: nothing at all, no leading slash, an absolute URI, escapes cut short or without hex
    // digits in the path, and the same faults in a query value and a query name.
    for (const char *bad : {"", "metrics", "http://host/metrics", "/%", "/%4", "/%zz", "/?a=%g1", "/?%=1"}) {
        Request r;
        EXPECT_FALSE(parse_target(bad, r)) << bad;
    }
}

TEST(AcceptEncoding, TakesGzipUnlessRefused) {
    // A zero weight refuses gzip however it is spelled, while 0.001 still accepts it. The wildcard
    // stands in for gzip, with its own weight respected; x-gzip is not taken as another name for
    // it.
    const std::pair<const char *, bool> cases[] = {
        {"gzip", true},       {"deflate, gzip;q=0.8", true}, {"br", false},     {"", false},
        {"gzip;q=0", false},  {"gzip; q=0.000", false},      {"*", true},       {"identity", false},
        {" gzip , br", true}, {"gzip;q=0.001", true},        {"x-gzip", false}, {"*;q=0", false},
    };
    for (const auto &[header, expected] : cases) {
        EXPECT_EQ(accepts_gzip(header), expected) << header;
    }
}

// A server's Retry-After, in every form it may take and some it may not:
// the wait from a fixed now (Sun, 06 Nov 1994 08:49:37 GMT), capped at an hour.
TEST(RetryAfter, SecondsOrADateElseNone) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    // A fixed moment instead of the clock, so that the waits for the date forms can be written
    // down: 08:49:42 less 08:49:37 is 5 s.
    const auto now = std::chrono::sys_days{std::chrono::year{1994} / 11 / 6} + std::chrono::hours{8} +
                     std::chrono::minutes{49} + seconds{37};
    const milliseconds hour{3600 * 1000};
    struct Case {
        const char *value;
        std::optional<milliseconds> wait;
    };
    // A number too long for any integer type still counts as a long wait and gets the cap, not a
    // refusal. The dates come in the three forms HTTP allows, including the one with a two-digit
    // year. A date equal to now leaves nothing to wait for and gives none, as does one that does
    // not exist, such as 31 November.
    const Case cases[] = {
        {"120", seconds{120}},
        {"007", seconds{7}},
        {"3601", hour},
        {"99999999999999999999999", hour},
        {"Sun, 06 Nov 1994 08:49:42 GMT", seconds{5}},
        {"Sunday, 06-Nov-94 08:50:37 GMT", seconds{60}},
        {"Sun Nov  6 08:49:47 1994", seconds{10}},
        {"Mon, 07 Nov 1994 08:49:37 GMT", hour},
        // No wait of its own: none, zero, negative, fractional, gone by, not a date.
        {"", std::nullopt},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"5 s", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:30 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 31 Nov 1994 08:49:42 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 25:49:42 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 -1:49:42 GMT", std::nullopt},
        {"Sun Nov -6 08:49:47 1994", std::nullopt},
        {"Sun, 06 Foo 1994 08:49:42 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:42 GMT and more", std::nullopt},
        {"tomorrow", std::nullopt},
    };
    for (const Case &c : cases) {
        const auto wait = bme680::http::retry_after(c.value, now, hour);
        EXPECT_EQ(wait.has_value(), c.wait.has_value()) << c.value;
        // The check above reports a mismatch but does not stop the test, so both sides must hold a
        // value before they are dereferenced.
        if (wait && c.wait) {
            EXPECT_EQ(wait->count(), c.wait->count()) << c.value;
        }
    }
}

TEST(Gzip, MakesAGzipStream) {
    std::string packed;
    const std::string text(10000, 'a');
    ASSERT_TRUE(gzip(text, 1, packed));
    // 18 bytes are the fixed parts of a gzip stream: a header of 10 and a trailer of 8.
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
    // Characters outside the alphabet make the whole text invalid; they are not skipped.
    EXPECT_FALSE(base64_decode("YW*j", out));
    EXPECT_FALSE(base64_decode("YW j", out));
}

TEST(Bcrypt, KnowsTheShapeOfAHash) {
    // 7 characters of prefix and 53 of salt and hash make the 60 of a bcrypt string. Only the form
    // is tested, so a run of one letter will do.
    const std::string good = "$2b$10$" + std::string(53, 'a');
    EXPECT_TRUE(is_bcrypt_hash(good));
    EXPECT_TRUE(is_bcrypt_hash("$2y$04$" + std::string(53, '.')));
    // One departure each: no hash, another scheme, a character short, an unknown variant letter, a
    // cost that is not a number, a character outside bcrypt's alphabet, and a tail too long.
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

// Cost 4 is the lowest bcrypt takes and keeps the tests quick. With no random bytes passed in, the
// library draws its own, so two calls with one password give two different hashes.
std::string hash_of(const char *password) {
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
    EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt.data(), static_cast<int>(salt.size())), nullptr);
    crypt_data data{};
    // crypt_r returns a pointer into data; the conversion to std::string copies the hash before
    // data goes out of scope.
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
        // The best of three rounds of ten checks: a pause of the machine can only lengthen a
        // round, so the shortest is the nearest to the true cost.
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
    // Both passwords are wrong on purpose, since a right one would be remembered and the later
    // checks would skip the hash.
    const auto known = time_of("alice:wrong");
    const auto unknown = time_of("mallory:wrong");
    // A factor of 8 either way absorbs noise, yet is well below the 64 that a decoy of cost 10
    // would show against hashes of cost 4.
    EXPECT_LT(unknown, known * 8);
    EXPECT_LT(known, unknown * 8);
}

TEST(BasicAuth, VerifiesAndRemembersOnlyTheRightPassword) {
    BasicAuth auth({{"alice", hash_of("s3cret")}});
    // known() looks at remembered logins and does not check a password, so even the right one is
    // unknown until verify() has accepted it.
    EXPECT_FALSE(auth.known(basic("alice:s3cret")));
    EXPECT_TRUE(auth.verify(basic("alice:s3cret")));
    EXPECT_TRUE(auth.known(basic("alice:s3cret")));
    // In turn: a wrong password, an unknown user, a pair without a colon, an empty user name,
    // another scheme, and text that is not base64. None may be remembered after its refusal.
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
    // The peer stays empty here; tests that depend on the client's address build their own
    // Request. Header names are passed in lower case, the form in which the front hands them to a
    // handler.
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
    // 5000 characters and the 4 of "/big" give the 5004 checked below, and so much repetition
    // packs well under 200 bytes.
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
    // The password comes before the routing: an unknown path answers 401 like a real one, and the
    // 404 appears only after a login.
    for (const char *path : {"/metrics", "/nowhere"}) {
        const Response bare = ask(d, "GET", path);
        EXPECT_EQ(bare.status, 401) << path;
        bool challenged = false;
        for (const auto &[name, value] : bare.headers) {
            // A 401 has to name the scheme in WWW-Authenticate, or a browser will not ask for a
            // password.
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
    // Tells when the worker has taken the first task. Without that wait the task might still sit
    // in the only queue place, and the second post would be refused.
    std::promise<void> started;
    ASSERT_TRUE(pool.try_post([&started, released] {
        started.set_value();
        released.wait();
    }));
    started.get_future().wait();         // the worker is busy
    EXPECT_TRUE(pool.try_post([] {}));   // one waits
    EXPECT_FALSE(pool.try_post([] {}));  // the next is refused
    // Lets the held task end so that the pool can finish its work and shut down.
    release.set_value();
    pool.shutdown();
    EXPECT_FALSE(pool.try_post([] {}));
}

// 2 at work and 8 waiting: the ninth that would wait is told to come back.
TEST(Dispatcher, HistoryWorkersTakeTwoAndQueueEight) {
    // The numbers are pinned here because the sends below are counted by them: 2 running, 8
    // waiting and 1 refused.
    EXPECT_EQ(kHistoryWorkers, 2U);
    EXPECT_EQ(kHistoryQueue, 8U);
    Dispatcher d(kHistoryWorkers, kHistoryQueue);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    d.add("/slow", {[released, &started](const Request &, Response &res) {
                        ++started;
                        released.wait();
                        res.body = "done";
                    },
                    Route::Cost::Costly});
    std::vector<std::future<Response>> answers;
    const auto send = [&d, &answers] {
        // The promise is shared with the callback, which may run long after this lambda has
        // returned. ask() cannot be used here, as it waits for each reply and would hang on the
        // first.
        auto answer = std::make_shared<std::promise<Response>>();
        answers.push_back(answer->get_future());
        Request r;
        r.method = "GET";
        r.path = "/slow";
        d.handle(std::move(r), [answer](Response res) { answer->set_value(std::move(res)); });
    };
    send();
    send();
    // Both workers must be inside the handler before the queue is filled; a request still waiting
    // for its worker would take one of the eight places.
    while (started < 2) {
        std::this_thread::yield();
    }
    for (std::size_t i = 0; i < kHistoryQueue; ++i) {
        send();
    }
    send();  // the ninth waiting
    // The refusal must arrive while both workers are still held. The time limit turns a missing
    // one into a failure where a plain get() would hang.
    ASSERT_EQ(answers.back().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const Response refused = answers.back().get();
    EXPECT_EQ(refused.status, 503);
    EXPECT_TRUE(std::any_of(refused.headers.begin(), refused.headers.end(),
                            [](const auto &h) { return h.first == "Retry-After"; }));
    release.set_value();
    // The last answer is left out: its future was already used up by the get() above. The other
    // ten, running or queued, must all complete.
    for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
        EXPECT_EQ(answers[i].get().body, "done") << i;
    }
    d.shutdown();
}

// Failing addresses are shut out, ever longer, after a few free failures;
// others are not, and a success forgets.
TEST(Backoff, ShutsOutOnlyTheAddressThatKeepsFailing) {
    Backoff b;
    // Time is passed in, so the test moves the clock by hand and never sleeps.
    const auto t0 = Backoff::Clock::now();
    // The wait is checked before each failure is added, so it must still be zero after any number
    // below kFreeFailures; the check after the loop covers the full number.
    for (unsigned i = 0; i < Backoff::kFreeFailures; ++i) {
        EXPECT_EQ(b.wait("10.0.0.1", t0).count(), 0) << i;
        b.failed("10.0.0.1", t0);
    }
    EXPECT_EQ(b.wait("10.0.0.1", t0).count(), 0);
    // The first failure beyond the free ones costs 1 s and the next 2 s.
    b.failed("10.0.0.1", t0);
    EXPECT_EQ(b.wait("10.0.0.1", t0).count(), 1);
    b.failed("10.0.0.1", t0);
    EXPECT_EQ(b.wait("10.0.0.1", t0).count(), 2);
    // Enough further failures to reach the ceiling, where the wait must stay.
    for (int i = 0; i < 20; ++i) {
        b.failed("10.0.0.1", t0);
    }
    EXPECT_EQ(b.wait("10.0.0.1", t0), Backoff::kLongestBackoff);
    // The end of the wait is exclusive: once the full time has passed, the address may try again.
    EXPECT_EQ(b.wait("10.0.0.1", t0 + Backoff::kLongestBackoff).count(), 0);
    EXPECT_EQ(b.wait("10.0.0.2", t0).count(), 0);
    // The time is still t0, so a zero wait can only come from the forgotten failures, not from
    // time gone by.
    b.succeeded("10.0.0.1");
    EXPECT_EQ(b.wait("10.0.0.1", t0).count(), 0);
}

// A flood of wrong passwords from one address: the checks stop costing a
// bcrypt each (429), while a verified login is answered at once.
TEST(Dispatcher, AFloodOfWrongPasswordsCostsTheRightOneNothing) {
    Dispatcher d(1, 2);
    d.add("/metrics", {[](const Request &, Response &res) { res.body = "m"; }});
    d.protect(std::make_unique<BasicAuth>(std::map<std::string, std::string>{{"alice", hash_of("pw")}}));
    // Like ask(), but with a peer address, because failures are counted by address.
    const auto ask_from = [&d](const std::string &peer, const std::string &pair) {
        Request r;
        r.method = "GET";
        r.path = "/metrics";
        r.peer = peer;
        r.headers = {{"authorization", basic(pair)}};
        std::promise<Response> answer;
        auto got = answer.get_future();
        d.handle(std::move(r), [&answer](Response res) { answer.set_value(std::move(res)); });
        return got.get();
    };
    // Logs in from another address first, so that these credentials are already remembered when
    // the flood begins.
    EXPECT_EQ(ask_from("10.0.0.9", "alice:pw").body, "m");
    std::vector<int> statuses;
    // Each guess differs, and twelve are enough to use up the free failures: the first is still
    // checked (401), the last is turned away unchecked (429).
    for (int i = 0; i < 12; ++i) {
        statuses.push_back(ask_from("10.0.0.1", "alice:guess" + std::to_string(i)).status);
    }
    EXPECT_EQ(statuses.front(), 401);
    EXPECT_EQ(statuses.back(), 429);
    EXPECT_EQ(ask_from("10.0.0.1", "alice:pw").body, "m");  // verified before: no check at all
    // An address without failures of its own still has its password checked, so it sees 401 and
    // not 429.
    EXPECT_EQ(ask_from("10.0.0.2", "alice:guess").status, 401);
    d.shutdown();
}

// A reload hands the verified logins over; one whose user's hash changed
// meanwhile is dropped.
TEST(BasicAuth, HandsVerifiedLoginsOverToTheNextProcess) {
    // Alice's hash is made once and used on both sides. Bob's is made anew for the second, and its
    // fresh salt makes it another hash although the password is the same.
    const std::string alice = hash_of("pw");
    BasicAuth before({{"alice", alice}, {"bob", hash_of("b")}});
    ASSERT_TRUE(before.verify(basic("alice:pw")));
    ASSERT_TRUE(before.verify(basic("bob:b")));
    BasicAuth after({{"alice", alice}, {"bob", hash_of("b")}});
    after.restore(before.remembered());
    EXPECT_TRUE(after.known(basic("alice:pw")));
    EXPECT_FALSE(after.known(basic("bob:b")));  // bob's hash is a new one
    // An entry is a hash, a tab and the Authorization value. These lack the tab, have both halves
    // empty, carry a value that does not decode, or join alice's valid hash to another user's
    // login; the last must not let mallory in.
    after.restore({"junk", "\t", alice + "\tBasic !!", alice + "\t" + basic("mallory:pw")});
    EXPECT_FALSE(after.known(basic("mallory:pw")));
}

TEST(Budget, LeasesHoldTheirShareUntilDropped) {
    Budget budget(100);
    // 60 of 100 are held from here on, so 50 more are refused while 40 fit exactly.
    Budget::Lease a = budget.take(60);
    ASSERT_TRUE(a);
    EXPECT_FALSE(budget.take(50));
    {
        Budget::Lease b = budget.take(40);
        EXPECT_TRUE(b);
        EXPECT_EQ(budget.held(), 100U);
    }
    // The move hands the share over: the total stays at 60, neither counted twice nor given back
    // by the emptied lease.
    Budget::Lease moved = std::move(a);
    EXPECT_EQ(budget.held(), 60U);
    // Assigning an empty lease gives the share back at once, without waiting for the end of the
    // scope.
    moved = {};
    EXPECT_EQ(budget.held(), 0U);
    // Larger than the whole budget, so it is refused even with nothing held.
    EXPECT_FALSE(budget.take(101));
}

// An address may always take its first answer; beyond, its leases stay
// within a quarter of the budget, while other addresses (an IPv6 /64 as one)
// take theirs.
TEST(Budget, OneAddressHoldsItsShareBeyondItsFirstAnswer) {
    using Refusal = Budget::Refusal;
    Budget budget(100);
    Refusal why = Refusal::None;
    // 60 is far beyond the quarter share of 25 but is granted as the address's first answer. While
    // it is held, not even 1 more is allowed to that address.
    Budget::Lease first = budget.take(60, "10.0.0.1", &why);
    ASSERT_TRUE(first);
    EXPECT_FALSE(budget.take(1, "10.0.0.1", &why));
    EXPECT_EQ(why, Refusal::AddressShare);
    Budget::Lease other = budget.take(20, "10.0.0.2", &why);
    ASSERT_TRUE(other);
    // 20 + 5 = 25 reaches the share exactly; the next single unit goes over it.
    Budget::Lease more = budget.take(5, "10.0.0.2", &why);
    EXPECT_TRUE(more) << "within the share of 25";
    EXPECT_FALSE(budget.take(1, "10.0.0.2", &why));
    EXPECT_EQ(why, Refusal::AddressShare);
    // A new address is within its rights here, but 60 + 20 + 5 + 20 = 105 exceeds the total, so
    // the reason given is Budget and not AddressShare.
    EXPECT_FALSE(budget.take(20, "10.0.0.3", &why)) << "85 of 100 held";
    EXPECT_EQ(why, Refusal::Budget);
    first = {};
    // The lease is a temporary and is dropped at the end of the statement, so it takes nothing
    // from the steps below.
    EXPECT_TRUE(budget.take(25, "10.0.0.1", &why)) << "its share back with its lease";
    Budget::Lease v6 = budget.take(25, "2001:db8:1:2::1", &why);
    ASSERT_TRUE(v6);
    // The first four groups are equal, which makes both one /64 network; the next address differs
    // in the fourth group and has a share of its own.
    EXPECT_FALSE(budget.take(1, "2001:db8:1:2:ffff::9", &why)) << "one /64, one share";
    EXPECT_EQ(why, Refusal::AddressShare);
    EXPECT_TRUE(budget.take(1, "2001:db8:1:3::1", &why)) << "another /64";
    other = {};
    more = {};
    v6 = {};
    EXPECT_EQ(budget.held(), 0U);
}

// The streamed JSON's numbers are the JSON library's, character for character.
TEST(JsonNumber, WritesWhatTheDocumentWrites) {
    // Value and decimals, chosen where formatting tends to slip: negative zero, halves, rounding
    // that adds a digit, values that round to nothing, and sizes near the change to exponent
    // notation.
    std::vector<std::pair<double, int>> cases = {
        {0, 2},     {-0.0, 2},   {21.456, 2}, {-3.005, 2},   {1013.25, 2}, {100000, 2},         {99999.995, 2},
        {1e15, 1},  {1.5e15, 1}, {1e16, 1},   {0.001, 3},    {0.0004, 3},  {0.00049, 4},        {123456789, 0},
        {-42.5, 0}, {2.5, 0},    {1e-7, 9},   {5e-5, 6},     {1e21, 2},    {1767225600.123, 3}, {49.637, 1},
        {26.67, 2}, {1.1, 1},    {0.1, 1},    {1234.5678, 3}};
    // A fixed seed makes a failing value come up again on the next run.
    std::mt19937_64 random(680);
    std::uniform_real_distribution<double> any(-2000, 200000);
    for (int i = 0; i < 20000; ++i) {
        cases.emplace_back(any(random), static_cast<int>(random() % 4));
    }
    std::uniform_int_distribution<int64_t> ms(1'600'000'000'000, 1'900'000'000'000);
    for (int i = 0; i < 5000; ++i) {
        // Whole milliseconds turned into seconds, as the history's time column has them. These are
        // compared without rounding to a number of decimals.
        const double t = static_cast<double>(ms(random)) / 1000.0;
        std::string out;
        outlets::append_json_double(out, t);
        EXPECT_EQ(out, nlohmann::json(t).dump()) << t;
    }
    for (const auto &[v, decimals] : cases) {
        std::string out;
        outlets::append_json_number(out, v, decimals);
        EXPECT_EQ(out, outlets::json_number(v, decimals).dump()) << v << " to " << decimals;
    }
    // JSON has no form for NaN or infinity, so both must become null.
    for (const double bad : {std::nan(""), HUGE_VAL}) {
        std::string out;
        outlets::append_json_number(out, bad, 2);
        EXPECT_EQ(out, "null");
    }
}

// Pieces pulled from a source as the front pulls them, `want` at a time.
std::string drain(http::BodySource &source, std::size_t want) {
    std::string all;
    for (bool more = true; more;) {
        std::string piece;
        // The last piece may carry bytes along with the false that ends the loop, so it is added
        // before the loop condition is looked at.
        more = source.next(piece, want);
        all += piece;
    }
    return all;
}

// Three sensors' history in a store, one with gaps, one empty; a name that
// needs quoting.
struct FilledStore {
    service::Store store{{"kitchen", "living \"room\"", "attic"}, 500};
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    FilledStore() {
        // One sample a second, from 300 s to 1 s before now.
        for (int i = 0; i < 300; ++i) {
            station::Sample s;
            s.time = now - std::chrono::seconds(300 - i);
            s.temperature_c = 20.0 + i * 0.0137;
            s.humidity_pct = 40.0 + (i % 17) * 0.31;
            s.pressure_hpa = 1000.0 + i * 0.011;
            // Every fifth sample has no gas value, which leaves 60 gaps in that column.
            if (i % 5 != 0) {
                s.gas_ohm = 10000.0 + i * 13.7;
            }
            store.sample_ok("kitchen", s, s.time);
            // The second sensor gets every third sample, 100 in all, and no temperature. The reset
            // comes after the kitchen has stored its sample, or the kitchen would lose the value
            // too. The attic gets nothing.
            if (i % 3 == 0) {
                s.temperature_c.reset();
                store.sample_ok("living \"room\"", s, s.time);
            }
        }
    }
};

// The expected document, built from the store's own answer as the JSON
// library builds it.
nlohmann::json expected_history(const service::Store &store, double seconds, std::size_t points,
                                service::Clock::time_point until) {
    nlohmann::json sensors = nlohmann::json::object();
    // No points asked means the single samples; otherwise the buckets in the branch further down.
    if (points == 0) {
        for (const auto &[name, list] : store.history(seconds)) {
            nlohmann::json entry = {{"time", nlohmann::json::array()}};
            for (const auto *f : station::kHistory) {
                entry[f->key] = nlohmann::json::array();
            }
            for (const service::HistoryPoint &p : list) {
                entry["time"].push_back(static_cast<double>(p.time_ms) / 1000.0);
                for (std::size_t i = 0; i < service::kHistoryFields; ++i) {
                    // Bit i of present says whether field i was measured. A missing value is
                    // written as null and not left out, so each column stays as long as the time
                    // column.
                    entry[station::kHistory[i]->key].push_back(
                        (p.present & (1u << i)) != 0
                            ? nlohmann::json(outlets::json_number(static_cast<double>(p.values[i]),
                                                                  station::kHistory[i]->decimals))
                            : nlohmann::json(nullptr));
                }
            }
            sensors[name] = entry;
        }
        return sensors;
    }
    for (std::size_t sensor = 0; sensor < store.sensor_count(); ++sensor) {
        const std::string &name = store.sensor_name(sensor);
        const auto list =
            store.buckets(sensor, until - std::chrono::seconds(static_cast<long>(seconds)), until, points);
        nlohmann::json entry = {{"time", nlohmann::json::array()}};
        for (const auto *f : station::kHistory) {
            // Three columns for each field: the mean under the plain key, then the lowest and the
            // highest.
            for (const char *suffix : {"", "_min", "_max"}) {
                entry[std::string{f->key} + suffix] = nlohmann::json::array();
            }
        }
        for (const service::HistoryBucket &b : list) {
            entry["time"].push_back(static_cast<double>(b.time_ms) / 1000.0);
            for (std::size_t i = 0; i < service::kHistoryFields; ++i) {
                const std::string key = station::kHistory[i]->key;
                // The values and the suffixes run in step: index k picks the same column in both
                // arrays.
                const float values[] = {b.mean[i], b.min[i], b.max[i]};
                const char *suffix[] = {"", "_min", "_max"};
                for (int k = 0; k < 3; ++k) {
                    entry[key + suffix[k]].push_back(
                        b.count[i] > 0 ? nlohmann::json(outlets::json_number(static_cast<double>(values[k]),
                                                                             station::kHistory[i]->decimals))
                                       : nlohmann::json(nullptr));
                }
            }
        }
        sensors[name] = entry;
    }
    return sensors;
}

// The streamed history is the document the JSON library would write, cut
// anywhere: rows, columns and sensors across piece boundaries.
TEST(HistoryAnswer, IsTheSameDocumentWhereverThePiecesEnd) {
    FilledStore f;
    for (const std::size_t points : {std::size_t{0}, std::size_t{50}}) {
        outlets::HistoryQuery q;
        // An hour is asked of a store that holds five minutes, so the answer has to tell the span
        // asked from the span covered.
        q.seconds = 3600;
        q.points = points;
        q.interval_s = 1;
        q.memory_s = 499;
        // A millisecond past now, which puts the newest sample, a second old, well inside the
        // span.
        q.until = f.now + std::chrono::milliseconds(1);
        const nlohmann::json expected = expected_history(f.store, 3600, points, q.until);
        // One byte at a time asks for a cut at each possible place, 7 and 333 fall out of step
        // with the rows, and kStreamChunk is the size the front uses.
        for (const std::size_t want : {std::size_t{1}, std::size_t{7}, std::size_t{333}, kStreamChunk}) {
            auto source = outlets::history_json(f.store, q, {});
            const std::string text = drain(*source, want);
            // Parsing without exceptions: a broken document comes back as discarded and is
            // reported with its beginning.
            const nlohmann::json got = nlohmann::json::parse(text, nullptr, false);
            ASSERT_FALSE(got.is_discarded()) << "pieces of " << want << ": " << text.substr(0, 200);
            EXPECT_EQ(got["sensors"], expected) << "pieces of " << want;
            // The numbers as the library writes them: the same text.
            EXPECT_EQ(got["sensors"].dump(), expected.dump()) << "pieces of " << want;
            EXPECT_EQ(got["asked_s"], 3600.0);
            EXPECT_EQ(got["memory_s"], 499.0);
            // What the answer covers: the 300 s there are, not the hour asked.
            EXPECT_NEAR(got["seconds"].get<double>(), 300.0, 1.5) << text.substr(text.size() - 100);
            if (points > 0) {
                EXPECT_EQ(got["points"], points);
                // 300 s over 50 points make buckets of 6 s.
                EXPECT_NEAR(got["bucket_s"].get<double>(), 300.0 / static_cast<double>(points), 0.1);
            }
        }
    }
}

TEST(HistoryAnswer, CsvHasEveryRowOnceInOrder) {
    FilledStore f;
    outlets::HistoryQuery q;
    q.seconds = 3600;
    // No points are set, so the rows are the single samples.
    q.until = f.now + std::chrono::milliseconds(1);
    auto source = outlets::history_csv(f.store, q, {});
    const std::string text = drain(*source, 5);
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line + "\n", "sensor," + outlets::header_line(outlets::Format::Csv, false));
    std::map<std::string, int> rows;
    while (std::getline(lines, line)) {
        // Cuts before the closing quote and comma, so a key keeps its opening quote: the kitchen's
        // rows count under "kitchen with no quote at the end. Quotes inside a name are doubled, as
        // CSV wants.
        const std::string name = line.substr(0, line.find("\","));
        ++rows[name];
    }
    EXPECT_EQ(rows["\"kitchen"], 300);
    EXPECT_EQ(rows["\"living \"\"room\"\""], 100);
    // Asks with count(), because the index operator would add the missing name.
    EXPECT_EQ(rows.count("\"attic"), 0U);
}

// The history routes answer a week and 4,000 points at most, and say so
// for anything beyond, in either format.
TEST(HistoryRoute, ASpanOfAWeekAndFourThousandPointsAtMost) {
    FilledStore f;
    outlets::ExpositionCache metrics({});
    const serve::FrontView front;
    Dispatcher d(kHistoryWorkers, kHistoryQueue);
    serve::add_routes(d, f.store, 1, metrics, front);
    // Each limit is tried at its last valid value and one beyond; 604800 is 7 * 24 * 3600. The
    // message must name the parameter, the value given and the range.
    const struct {
        const char *query;
        int status;
        const char *says;
    } cases[] = {
        {"seconds=604800", 200, ""},
        {"seconds=604801", 400, "seconds: '604801' is outside 1 to 604800"},
        {"seconds=0", 400, "seconds: '0' is outside 1 to 604800"},
        {"points=4000", 200, ""},
        {"points=4001", 400, "points: '4001' is outside 1 to 4000"},
        {"seconds=3600&points=1", 200, ""},
    };
    for (const auto &c : cases) {
        for (const char *path : {"/api/v1/history?", "/api/v1/history.csv?"}) {
            const Response r = ask(d, "GET", std::string{path} + c.query);
            EXPECT_EQ(r.status, c.status) << path << c.query;
            if (c.status == 200) {
                // An accepted query is answered by a stream that is made later, so its presence is
                // enough here; a refusal has its text in the body.
                EXPECT_TRUE(r.stream) << path << c.query;
            } else {
                EXPECT_NE(r.body.find(c.says), std::string::npos) << path << c.query << ": " << r.body;
            }
        }
    }
    d.shutdown();
}

// A streamed answer compressed on the way inflates to what was made.
TEST(Gzip, StreamsWhatItIsGiven) {
    struct Counting final : BodySource {
        int left = 40;
        bool next(std::string &out, std::size_t) override {
            out += "row " + std::to_string(left) + std::string(900, 'x') + "\n";
            // False comes together with the last row, "row 1": 40 calls give 40 rows, and the
            // compressor must not lose the one that arrives with the end.
            return --left > 0;
        }
    };
    auto packed = gzip_stream(std::make_shared<Counting>());
    std::string wire;
    for (bool more = true; more;) {
        std::string piece;
        more = packed->next(piece, kStreamChunk);
        wire += piece;
    }
    // The 40 rows of about 907 bytes come to some 36 KB, so 64 KiB hold them all and a single
    // inflate call can finish.
    std::string plain(64 * 1024, '\0');
    z_stream z{};
    // 15 is the largest window, and adding 16 tells zlib to accept a gzip header and no other.
    ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef *>(wire.data());
    z.avail_in = static_cast<uInt>(wire.size());
    z.next_out = reinterpret_cast<Bytef *>(plain.data());
    z.avail_out = static_cast<uInt>(plain.size());
    // Z_STREAM_END also means that the checksum and length in the trailer fit the data.
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    plain.resize(z.total_out);
    inflateEnd(&z);
    std::string expected;
    for (int left = 40; left > 0; --left) {
        expected += "row " + std::to_string(left) + std::string(900, 'x') + "\n";
    }
    // Compared as a truth value so that a failure prints two sizes and not two texts of 36 KB.
    EXPECT_TRUE(plain == expected) << plain.size() << " bytes inflated, " << expected.size() << " made";
}

// The front on a loopback port, on a thread of its own.
class LiveFront {
public:
    explicit LiveFront(Handler &handler, const Limits &limits = {}) {
        // Port 0 lets the kernel choose a free port, so tests do not collide; port() returns the
        // one chosen.
        auto front = make_plain_front({"127.0.0.1", 0}, handler, limits);
        EXPECT_TRUE(front) << front.failure().message;
        front_ = std::move(front.value());
        thread_ = std::thread([this] { front_->run(); });
    }
    // The stop comes before the join, since the thread is inside run() until it is told to end.
    // The handler is held by reference, so it must be declared before the LiveFront.
    ~LiveFront() {
        front_->stop(std::chrono::milliseconds(200));
        thread_.join();
    }
    LiveFront(const LiveFront &) = delete;
    LiveFront &operator=(const LiveFront &) = delete;
    [[nodiscard]] int port() const { return front_->port(); }
    [[nodiscard]] const Stats &stats() const { return front_->stats(); }

private:
    std::unique_ptr<Front> front_;
    std::thread thread_;
};

// A raw client: what it sends is what the front gets, byte for byte.
class RawClient {
public:
    explicit RawClient(int port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // Has to be set before connect: the receive window's scale is settled in the TCP
        // handshake.
        if (receive_buffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(port));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    [[nodiscard]] bool connected() const { return connected_; }
    void send(const std::string &bytes) const {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would end the test program. The loop goes on after a partial send.
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return;  // the front closed: what it answered is still to be read
            }
            sent += static_cast<std::size_t>(n);
        }
    }
    // Everything until the front closes, or `within` passes.
    std::string read_all(std::chrono::milliseconds within = std::chrono::milliseconds(5000)) const {
        std::string out;
        // One deadline for the whole read, not one per piece, so a slow trickle cannot stretch it.
        // On a connection that stays open, the call lasts the full time before it returns what
        // came.
        const auto end = std::chrono::steady_clock::now() + within;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return out;
            }
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // Zero is an orderly close and a negative value an error such as a reset; what arrived
            // before either is still returned.
            if (n <= 0) {
                return out;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Whether the front has closed the connection (within `within`).
    [[nodiscard]] bool closed(std::chrono::milliseconds within) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) {
            return false;
        }
        char c;
        // Looks without taking the byte. Unread data counts as open even if the front has closed
        // behind it, so callers that expect an answer read it first.
        return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
    }

private:
    int fd_;
    bool connected_ = false;
};

int status_of(const std::string &answer) {
    // In "HTTP/1.1 200" the code is the three characters from position 9, which takes at least 12;
    // anything else gives 0, a status no test expects.
    return answer.size() >= 12 && answer.rfind("HTTP/1.", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0;
}

// The chunked body of an answer, decoded; "" when the framing is wrong.
std::string dechunk(const std::string &answer) {
    std::size_t at = answer.find("\r\n\r\n");
    if (at == std::string::npos) {
        return "";
    }
    at += 4;
    std::string body;
    for (;;) {
        const std::size_t line = answer.find("\r\n", at);
        if (line == std::string::npos) {
            return "";
        }
        // The size is in hexadecimal and counts the data alone. For "5", "hello" the next size
        // line starts after the line end, 5 bytes and another line end: line + 2 + 5 + 2.
        const std::size_t size = std::stoul(answer.substr(at, line - at), nullptr, 16);
        if (size == 0) {
            // The closing chunk must be followed at once by the empty line, so trailer fields are
            // not accepted.
            return answer.compare(line, 4, "\r\n\r\n") == 0 ? body : "";
        }
        body += answer.substr(line + 2, size);
        at = line + 2 + size + 2;
    }
}

// The limits a user meets, as the man page states them.
TEST(Front, LimitsAreTheDocumentedOnes) {
    // A default-made Limits, so a change of any default fails here as well as in the man page
    // check.
    const Limits l;
    EXPECT_EQ(l.max_head_bytes, 16U * 1024);
    EXPECT_EQ(l.max_headers, 64U);
    EXPECT_EQ(l.head_deadline, std::chrono::seconds(10));
    EXPECT_EQ(l.idle_timeout, std::chrono::seconds(60));
    EXPECT_EQ(l.write_timeout, std::chrono::seconds(10));
    EXPECT_EQ(l.max_connections, 1024U);
}

TEST(Front, RefusesHeadsAndBodiesBeyondItsLimits) {
    Dispatcher d;
    d.add("/metrics", {[](const Request &, Response &res) { res.body = "m\n"; }});
    LiveFront front(d);
    std::string many;
    // 64 short lines, the full number allowed; the cases below add one or replace the last.
    for (int i = 0; i < 64; ++i) {
        many += "X-" + std::to_string(i) + ": 1\r\n";
    }
    // Cutting before X-63 leaves 63 lines, and Connection makes 64, which still passes. The 16 KiB
    // value alone uses up the head limit, so the rest of that head goes over it. A body is refused
    // whether its length is declared or it comes in chunks.
    const std::pair<std::string, int> cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 200},
        {"GET /metrics HTTP/1.1\r\nX: " + std::string(16 * 1024, 'a') + "\r\n\r\n", 431},
        {"GET /metrics HTTP/1.1\r\n" + many + "Host: a\r\n\r\n", 431},  // 65 lines
        {"GET /metrics HTTP/1.1\r\n" + many.substr(0, many.rfind("X-63")) + "Connection: close\r\n\r\n", 200},
        {"GET /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 413},
        {"GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 413},
        {"GET metrics HTTP/1.1\r\n\r\n", 400},
    };
    for (const auto &[request, status] : cases) {
        RawClient c(front.port());
        ASSERT_TRUE(c.connected());
        c.send(request);
        const std::string answer = c.read_all(std::chrono::milliseconds(3000));
        EXPECT_EQ(status_of(answer), status) << request.substr(0, 60) << "\n" << answer.substr(0, 200);
    }
    d.shutdown();
}

// Requests on one connection, pipelined in one write: each is seen as sent,
// with none of the fields, query or method of the one before (the
// connection reuses a request's room for the next).
TEST(Front, EachRequestOnAConnectionIsSeenAsItCame) {
    Dispatcher d;
    // Writes back all the handler can see, so a field left over from the request before would show
    // in the text.
    d.add("/echo", {[](const Request &req, Response &res) {
              res.body.append(req.method).append(" ").append(req.path).append(" ").append(req.peer).append(" |");
              for (const auto &[k, v] : req.query) {
                  res.body.append(" ").append(k).append("=").append(v);
              }
              res.body += " |";
              for (const auto &[k, v] : req.headers) {
                  res.body.append(" ").append(k).append("=").append(v);
              }
          }});
    LiveFront front(d);
    RawClient c(front.port());
    ASSERT_TRUE(c.connected());
    // Five requests that differ in method, version, spelling of names and number of fields. The
    // long one comes first, so that leftovers would have somewhere to show, and the last asks for
    // a close, which ends the read early.
    c.send(
        "GET /echo?a=1&b=%32 HTTP/1.1\r\nHost: a\r\nX-Only-First: yes\r\nAccept: text/x\r\nX-Case: One\r\n\r\n"
        "GET /echo HTTP/1.1\r\nhost: b\r\n\r\n"
        "HEAD /echo?c HTTP/1.1\r\nHost: c\r\nX-Head: 1\r\n\r\n"
        "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
        "GET /echo HTTP/1.1\r\nCONNECTION: close\r\n\r\n");
    const std::string all = c.read_all(std::chrono::milliseconds(3000));
    // Each answer's head and body, by its Content-Length.
    std::vector<std::pair<std::string, std::string>> answers;
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = all.find("\r\n\r\n", at);
        ASSERT_NE(end, std::string::npos) << all.substr(at);
        const std::string head = all.substr(at, end + 4 - at);
        const std::size_t length = head.find("Content-Length: ");
        ASSERT_NE(length, std::string::npos) << head;
        const std::size_t bytes = std::stoul(head.substr(length + 16));
        // The third answer is to HEAD: it states a Content-Length but sends no body, so the next
        // answer starts right after its head.
        const bool head_only = answers.size() == 2;
        answers.emplace_back(head, all.substr(end + 4, head_only ? 0 : bytes));
        at = end + 4 + (head_only ? 0 : bytes);
    }
    ASSERT_EQ(answers.size(), 5U) << all;
    // Names arrive in lower case while values keep theirs, and %32 has become 2.
    EXPECT_EQ(answers[0].second, "GET /echo 127.0.0.1 | a=1 b=2 | host=a x-only-first=yes accept=text/x x-case=One");
    EXPECT_EQ(answers[1].second, "GET /echo 127.0.0.1 | | host=b");
    EXPECT_EQ(status_of(answers[2].first), 200);
    EXPECT_EQ(answers[3].second, "GET /echo 127.0.0.1 | | connection=keep-alive");
    EXPECT_EQ(answers[4].second, "GET /echo 127.0.0.1 | | connection=close");
    EXPECT_EQ(answers[3].first.rfind("HTTP/1.0 200", 0), 0U) << answers[3].first;
    EXPECT_NE(answers[3].first.find("Connection: keep-alive\r\n"), std::string::npos) << answers[3].first;
    EXPECT_NE(answers[4].first.find("Connection: close\r\n"), std::string::npos) << answers[4].first;
    // The first four connections stay open, so none of their heads may announce a close.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(answers[i].first.find("Connection: close"), std::string::npos) << i << "\n" << answers[i].first;
    }
    EXPECT_TRUE(c.closed(std::chrono::milliseconds(2000)));
    d.shutdown();
}

// Every Connection field of a head counts: a close in any of them ends the
// connection after the answer, whatever the others say.
TEST(Front, EveryConnectionFieldCounts) {
    struct Case {
        const char *head;
        bool kept;
        const char *says;  // the first answer's Connection field, "" for none
    };
    Dispatcher d;
    d.add("/echo", {[](const Request &, Response &res) { res.body = "ok"; }});
    LiveFront front(d);
    // The field is sent where it changes the version's default: close for HTTP/1.1, keep-alive for
    // HTTP/1.0. Where the default already holds, the answer says nothing.
    for (const Case c :
         {Case{"GET /echo HTTP/1.1\r\nConnection: keep-alive\r\nConnection: close\r\n", false, "close"},
          Case{"GET /echo HTTP/1.1\r\nConnection: te\r\nConnection: Close\r\n", false, "close"},
          Case{"GET /echo HTTP/1.1\r\nConnection: keep-alive\r\n", true, ""},
          Case{"GET /echo HTTP/1.0\r\nConnection: x-a\r\nConnection: keep-alive\r\n", true, "keep-alive"},
          Case{"GET /echo HTTP/1.0\r\nConnection: keep-alive, close\r\n", false, ""},
          Case{"GET /echo HTTP/1.0\r\n", false, ""}}) {
        RawClient client(front.port());
        ASSERT_TRUE(client.connected());
        // The first head ends here and a second request follows in the same write. It asks for a
        // close, so the number of answers, 2 or 1, shows whether the first left the connection
        // open.
        client.send(std::string{c.head} + "\r\nGET /echo HTTP/1.1\r\nConnection: close\r\n\r\n");
        const std::string all = client.read_all(std::chrono::milliseconds(3000));
        std::size_t answers = 0;
        for (std::size_t at = all.find("HTTP/1."); at != std::string::npos; at = all.find("HTTP/1.", at + 1)) {
            ++answers;
        }
        EXPECT_EQ(answers, c.kept ? 2U : 1U) << c.head << "\n" << all;
        // Keeps the line end of the last field, so that the search for the end of the Connection
        // value finds one even there.
        const std::string first = all.substr(0, all.find("\r\n\r\n") + 2);
        const std::size_t field = first.find("Connection: ");
        const std::string says =
            field == std::string::npos ? "" : first.substr(field + 12, first.find("\r\n", field) - field - 12);
        EXPECT_EQ(says, c.says) << c.head << "\n" << first;
        EXPECT_TRUE(client.closed(std::chrono::milliseconds(2000))) << c.head;
    }
    d.shutdown();
}

// An answer larger than the response limit is refused with a 500, not sent
// (64 MiB by default; a small limit here): up to the limit it goes out whole.
TEST(Front, RefusesAnAnswerBeyondTheResponseLimit) {
    EXPECT_EQ(Limits{}.max_response_bytes, std::size_t{64} << 20);
    Limits limits;
    limits.max_response_bytes = 4000;
    Dispatcher d;
    d.add("/answer", {[](const Request &req, Response &res) {
              res.body = std::string(std::stoul(req.param("bytes") != nullptr ? *req.param("bytes") : "0"), 'x');
          }});
    LiveFront front(d, limits);
    // 4000 bytes of body pass although the head comes on top, so the limit counts the body alone;
    // one byte more is refused.
    const std::pair<std::size_t, int> cases[] = {{4000, 200}, {4001, 500}, {7999, 500}};
    for (const auto &[bytes, status] : cases) {
        RawClient c(front.port());
        ASSERT_TRUE(c.connected());
        c.send("GET /answer?bytes=" + std::to_string(bytes) + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        const std::string answer = c.read_all(std::chrono::milliseconds(3000));
        EXPECT_EQ(status_of(answer), status) << bytes << " bytes";
        if (status == 500) {
            EXPECT_NE(answer.find("answer too large"), std::string::npos) << answer.substr(0, 200);
        } else {
            EXPECT_NE(answer.find(std::string(bytes, 'x')), std::string::npos) << bytes << " bytes";
        }
    }
    d.shutdown();
}

// Whether the front counts a connection it closed for this reason: the
// count follows the close on the front's thread, soon after.
bool counted(const LiveFront &front, Closed why) {
    // Up to 200 looks 10 ms apart, about 2 s, and an early return as soon as the count appears.
    for (int i = 0; i < 200; ++i) {
        if (front.stats().closed[static_cast<std::size_t>(why)].load() >= 1) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Front, DeadlinesAndTheConnectionCapClose) {
    Dispatcher d;
    d.add("/metrics", {[](const Request &, Response &res) { res.body = "m\n"; }});
    // Short times keep the test quick; the head deadline and the idle time differ so that each
    // close can be told by its reason.
    Limits limits;
    limits.head_deadline = std::chrono::milliseconds(300);
    limits.idle_timeout = std::chrono::milliseconds(600);
    limits.max_connections = 3;
    LiveFront front(d, limits);
    {
        // A head that never ends, and a kept-alive connection left idle.
        RawClient slow(front.port());
        slow.send("GET /metrics HTTP/1.1\r\nX: ");
        RawClient idle(front.port());
        idle.send("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n");
        // Reading for 200 ms stays below the idle limit of 600 ms and takes the answer off the
        // socket, which closed() needs to see the end.
        EXPECT_EQ(status_of(idle.read_all(std::chrono::milliseconds(200))), 200);
        EXPECT_TRUE(slow.closed(std::chrono::milliseconds(3000)));
        EXPECT_TRUE(idle.closed(std::chrono::milliseconds(3000)));
        EXPECT_TRUE(counted(front, Closed::HeadTimeout));
        EXPECT_TRUE(counted(front, Closed::IdleTimeout));
    }
    // Beyond the cap, the connection idle longest makes room.
    RawClient first(front.port());
    first.send("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(status_of(first.read_all(std::chrono::milliseconds(200))), 200);
    RawClient second(front.port());
    RawClient third(front.port());
    // Gives the front time to accept the second and third, so that the fourth is the one beyond
    // the cap of 3.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    RawClient fourth(front.port());
    EXPECT_TRUE(first.closed(std::chrono::milliseconds(2000)));
    fourth.send("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(status_of(fourth.read_all(std::chrono::milliseconds(500))), 200);
    // The idle timeout would also have closed the first connection by now, so the counted reason
    // is what proves the eviction.
    EXPECT_TRUE(counted(front, Closed::Evicted));
    d.shutdown();
}

// Pieces made on demand: how many were asked for, and a fixed size each.
struct Endless final : BodySource {
    // Atomic and owned by the test, which reads it while the front's side is still making pieces.
    std::atomic<std::size_t> *made;
    std::size_t limit;
    Endless(std::atomic<std::size_t> *m, std::size_t l) : made(m), limit(l) {}
    bool next(std::string &out, std::size_t want) override {
        const std::size_t n = made->fetch_add(1);
        out += "piece " + std::to_string(n) + " " + std::string(want, '.') + "\n";
        // n is the count before this call, so with a limit of 50 the pieces are numbered 0 to 49
        // and the last comes with false.
        return n + 1 < limit;
    }
};

// A streamed answer is made as the client reads it: one that never reads
// costs the front a few pieces, not the answer; one that reads gets all of
// it, chunked (HTTP/1.1) or to the close (HTTP/1.0), and HEAD none of it.
TEST(Front, StreamsAnswersAsTheClientReads) {
    std::atomic<std::size_t> made{0};
    // SIZE_MAX makes the first stream endless in practice. The handler reads the limit at each
    // request, so the later streams can be cut to 50.
    std::atomic<std::size_t> limit{SIZE_MAX};
    Dispatcher d;
    d.add("/stream", {[&made, &limit](const Request &, Response &res) {
                          res.content_type = "application/octet-stream";
                          res.stream = std::make_shared<Endless>(&made, limit.load());
                      },
                      Route::Cost::Costly});
    LiveFront front(d);
    {
        // A small receive buffer, so that little of the answer can disappear into the client's
        // side.
        RawClient reader_that_never_reads(front.port(), 16 * 1024);
        reader_that_never_reads.send("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n");
        // Time enough for a front that ignored its client to run far ahead of the 2 MiB allowed
        // below.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        // The kernel's buffers on both sides (the front's send buffer is
        // capped) and a piece or two: far from endless.
        EXPECT_LT(made.load() * kStreamChunk, std::size_t{2} << 20) << made.load() << " pieces";
        // Without this, a stream that never started would pass the check above.
        EXPECT_GT(made.load(), 0U);
    }
    // Numbering starts at 0 again, or the pieces would not match the expected text.
    made = 0;
    limit = 50;
    std::string expected;
    for (std::size_t n = 0; n < 50; ++n) {
        // The front asks for kStreamChunk bytes at a time, and the text depends on that size as
        // well as on the order.
        expected += "piece " + std::to_string(n) + " " + std::string(kStreamChunk, '.') + "\n";
    }
    {
        RawClient c(front.port());
        c.send("GET /stream HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        const std::string answer = c.read_all();
        EXPECT_NE(answer.find("Transfer-Encoding: chunked"), std::string::npos);
        EXPECT_EQ(dechunk(answer), expected);
    }
    made = 0;
    {
        RawClient c(front.port());
        // HTTP/1.0 knows no chunks, so everything after the head is the body and the close marks
        // its end.
        c.send("GET /stream HTTP/1.0\r\n\r\n");
        const std::string answer = c.read_all();
        const std::size_t body = answer.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_EQ(answer.substr(body + 4), expected);
    }
    {
        RawClient c(front.port());
        c.send("HEAD /stream HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        const std::string answer = c.read_all();
        EXPECT_EQ(status_of(answer), 200);
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "");
    }
    d.shutdown();
}

// The man page's HTTP numbers are the code's.
TEST(ManPage, StatesTheFrontsNumbers) {
    std::ifstream in(BME680_DOCS_DIR "/bme680.1");
    ASSERT_TRUE(in) << BME680_DOCS_DIR "/bme680.1";
    std::stringstream text;
    text << in.rdbuf();
    // Roff's escapes out and lines joined, so that the page reads as it prints.
    std::string page = std::regex_replace(text.str(), std::regex(R"(\\f[BIRP])"), "");
    page = std::regex_replace(page, std::regex(R"(\\-)"), "-");
    page = std::regex_replace(page, std::regex(R"(\s+)"), " ");
    const Limits l;
    // Whole seconds only: a limit with a fraction would be cut down, 1500 ms to 1.
    const auto seconds = [](std::chrono::milliseconds ms) { return std::to_string(ms.count() / 1000); };
    // The phrases are built from the constants, so changing a number without the page, or
    // rewording the page around it, fails here.
    const std::string expected[] = {
        "request heads of up to " + std::to_string(l.max_head_bytes / 1024) + " KiB and " +
            std::to_string(l.max_headers) + " header lines",
        seconds(l.head_deadline) + " s for a request head",
        seconds(l.idle_timeout) + " s idle",
        seconds(l.write_timeout) + " s for each piece of an answer",
        "at most " + std::to_string(l.max_connections) + " connections",
        std::to_string(kHistoryWorkers) + " history workers and a queue of " + std::to_string(kHistoryQueue),
        std::to_string(kAuthWorkers) + " password check at a time and a queue of " + std::to_string(kAuthQueue),
        std::to_string(kAnswerBudget >> 20) + " MiB for the answers being sent",
        "bcrypt costs from " + std::to_string(kBcryptCostMin) + " to " + std::to_string(kBcryptCostMax),
        "after " + std::to_string(Backoff::kFreeFailures) + " failed logins",
        "up to " + std::to_string(Backoff::kLongestBackoff.count()) + " s",
    };
    for (const std::string &phrase : expected) {
        EXPECT_NE(page.find(phrase), std::string::npos) << "the man page does not say: " << phrase;
    }
}

}  // namespace
}  // namespace bme680::http

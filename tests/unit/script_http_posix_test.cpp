// The HTTP global as scripts see it: awaited inside threads, a callback
// outside them, the answer's fields, error values with a code, bounds that
// fail at once, a stopped resource whose requests are cancelled, and the
// per-resource figures of `perf`.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "net/http_client.h"
#include "http_test_server.h"
#include "script_fixture.h"
#include "server/console.h"

namespace vyr::unit {
namespace {

class ScriptHttp : public ScriptTest {
protected:
    void SetUp() override {
        ASSERT_GT(web.port(), 0) << "the test server did not start (python3?)";
        ScriptTest::SetUp();
    }

    // Runs passes (answers, then a tick) until a log line contains `text`, or
    // 20 s have gone by; returns everything scripts logged meanwhile,
    // '|'-joined.
    std::string pumpUntil(const std::string& text) {
        // Real time bounds the loop because the requests travel over real sockets, while script
        // time moves 50 ms per pass however long the pass took. Lines read here are consumed: a
        // later call cannot find text that an earlier one already returned.
        std::string seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            server->passWakeup.wait(5);
            host().deliverHttpAnswers(now);
            tick();
            for (const std::string& line : newLines()) seen += (seen.empty() ? "" : "|") + line;
            if (seen.find(text) != std::string::npos) return seen;
        }
        // ADD_FAILURE does not stop the test, so the caller's own expectations still run on the
        // partial log and print it.
        ADD_FAILURE() << "not logged within 20 s: " << text << "\nlogged: " << seen;
        return seen;
    }

    // `code` with {base} standing for the test server's address.
    std::string withBase(std::string code) const {
        const std::string base = web.url("");
        // Searching from the start each time ends because the inserted address does not itself
        // contain {base}; 6 is the length of that marker.
        for (size_t at; (at = code.find("{base}")) != std::string::npos;) code.replace(at, 6, base);
        return code;
    }

    const ScriptResourceUsage* usageOf(const std::string& name) {
        // Static so that the returned pointer outlives the call. The next call overwrites the
        // vector, so finish with one resource's figures before asking for another's.
        static std::vector<ScriptResourceUsage> snap;
        snap = host().usage().snapshot(now);
        for (const ScriptResourceUsage& u : snap)
            if (u.name == name) return &u;
        return nullptr;
    }

    // Destroyed after TearDown has shut the host down and released the server, so the web server
    // outlasts the requests made to it.
    TestHttpServer web;
};

TEST_F(ScriptHttp, AThreadAwaitsTheAnswerAndReadsItsFields) {
    // The numeric header value 7 must arrive as the text "7", and answer headers are looked up in
    // lower case. The searches pass true for plain matching, and only the last five characters of
    // the url are printed because the port varies.
    startCode("web", withBase(R"(
        CreateThread(function()
            local r = HTTP.request({ url = '{base}/echo', method = 'POST', body = 'hi',
                                     headers = { ['X-Num'] = 7 } })
            print(('status %d, type %s, body has hi %s, header %s, url %s'):format(r.status,
                r.headers['content-type'], tostring(r.body:find('"body": "hi"', 1, true) ~= nil),
                tostring(r.body:find('"x-num": "7"', 1, true) ~= nil), r.url:sub(-5)))
        end)
    )"));
    EXPECT_EQ(pumpUntil("status"), "status 200, type application/json, body has hi true, header true, url /echo");
}

TEST_F(ScriptHttp, ACallbackOutsideAThreadGetsTheAnswerOrTheError) {
    const int dead = deadLoopbackPort();
    // The port is spliced in between two raw strings, and withBase then runs over the joined text.
    // A 503 is still an answer, with err nil; only a request that got no answer passes nil and an
    // error value.
    startCode("web", withBase(R"(
        HTTP.request({ url = '{base}/status/503' }, function(r, err)
            print('answer ' .. r.status .. ' ' .. r.body .. ' ' .. tostring(err))
        end)
        HTTP.request({ url = 'http://127.0.0.1:)" + std::to_string(dead) + R"(/' }, function(r, err)
            print('failed ' .. tostring(r) .. ' ' .. err.code .. ' ' .. tostring(err == nil))
        end)
    )"));
    const std::string seen = pumpUntil("failed");
    // The two callbacks may come in either order. If the answer was logged before the failure it
    // is already in `seen`, and waiting for it again would run into the time limit.
    const std::string more = seen.find("answer") == std::string::npos ? pumpUntil("answer") : seen;
    EXPECT_NE((seen + more).find("answer 503 status 503 nil"), std::string::npos) << seen << more;
    EXPECT_NE(seen.find("failed nil connect false"), std::string::npos) << seen;
}

TEST_F(ScriptHttp, FailuresAreErrorValuesWithACodeAndARussianMessage) {
    // One thread makes the three calls in turn, so the "size" line comes last and waiting for it
    // collects all three results. pcall has to catch an error raised after the thread was
    // suspended in the request, and the thread must then go on. The timeout is in seconds, and
    // 5000 bytes exceed the limit of 100.
    startCode("web", withBase(R"(
        CreateThread(function()
            local ok, err = pcall(HTTP.request, { url = '{base}/hang', timeout = 0.3 })
            print(('ok %s, code %s, message %s, tostring same %s'):format(tostring(ok), err.code,
                err.message, tostring(tostring(err) == err.message)))
            ok, err = pcall(HTTP.request, { url = 'ftp://127.0.0.1/x' })
            print('scheme ' .. err.code .. ': ' .. tostring(err))
            ok, err = pcall(HTTP.request, { url = '{base}/bytes/5000', maxBytes = 100 })
            print('size ' .. err.code)
        end)
    )"));
    const std::string seen = pumpUntil("size");
    // The message is checked in two parts, around the port, which differs between runs.
    EXPECT_NE(seen.find("ok false, code timeout, message 127.0.0.1:"), std::string::npos) << seen;
    EXPECT_NE(seen.find("не ответил за 0.3 с, tostring same true"), std::string::npos) << seen;
    EXPECT_NE(seen.find("scheme bad_request: адрес должен начинаться с http:// или https://: ftp://127.0.0.1/x"),
              std::string::npos)
        << seen;
    EXPECT_NE(seen.find("size too_large"), std::string::npos) << seen;
}

TEST_F(ScriptHttp, MisuseIsRaisedAtTheCallersLine) {
    // A coroutine of the script's own is no thread of the server's: the
    // call without a callback cannot wait there.
    startCode("web", R"(
        local function try(fn) local ok, e = pcall(fn) print(tostring(e)) end
        coroutine.wrap(function()
            try(function() HTTP.request({ url = 'http://127.0.0.1/' }) end)
            try(function() HTTP.request('http://127.0.0.1/', function() end) end)
            try(function() HTTP.request({ url = 5 }, function() end) end)
            try(function() HTTP.request({ url = 'http://127.0.0.1/', headers = { 1, 2 } }, function() end) end)
            try(function() HTTP.request({ url = 'http://127.0.0.1/' }, 'not a function') end)
        end)()
    )");
    // No pass is pumped: misuse has to be raised during the call itself, while the resource
    // starts.
    const std::string seen = joined();
    EXPECT_NE(seen.find("web/main.lua:4: HTTP.request вне потока: передайте функцию обратного вызова последним аргументом"),
              std::string::npos)
        << seen;
    EXPECT_NE(seen.find("web/main.lua:5: HTTP.request: ожидалась таблица параметров, а не string"), std::string::npos) << seen;
    EXPECT_NE(seen.find("web/main.lua:6: HTTP.request: параметр url должен быть строкой, а не number"), std::string::npos) << seen;
    EXPECT_NE(seen.find("web/main.lua:7: HTTP.request: headers должны сопоставлять именам (строкам) строки или числа"),
              std::string::npos)
        << seen;
    EXPECT_NE(seen.find("web/main.lua:8: HTTP.request: обратный вызов должен быть функцией"), std::string::npos) << seen;
}

TEST_F(ScriptHttp, PastItsShareAResourceFailsAtOnceAndAStopCancelsItsRequests) {
    ScriptSettings settings;
    // Set before the resource starts, so its three requests meet the limit of 2: the first two
    // hang and hold both places, the third is refused.
    settings.httpMaxPerResource = 2;
    host().configure(settings);
    startCode("busy", withBase(R"(
        for i = 1, 3 do
            HTTP.request({ url = '{base}/hang' }, function(r, err)
                print('callback ' .. i .. ' ' .. (err and err.code or 'answer'))
            end)
        end
    )"));
    // The third fails at once, in its own callback.
    const std::string seen = pumpUntil("callback 3");
    EXPECT_NE(seen.find("callback 3 limit"), std::string::npos) << seen;
    // The refused request takes no place, which leaves 2 in flight. After the stop the count must
    // be 0 at once, without a pass to deliver the cancellations.
    EXPECT_EQ(host().http().inFlightOf(host().usage().slotOf("busy")), 2u);
    stopResource("busy");
    EXPECT_EQ(host().http().inFlight(), 0u);
    // No callback runs into the stopped resource: the next answer to come
    // is another resource's.
    startCode("after", withBase(R"(
        HTTP.request({ url = '{base}/echo' }, function(r) print('after ' .. r.status) end)
    )"));
    const std::string later = pumpUntil("after");
    // Equality over everything logged shows that neither cancelled request called back into the
    // stopped resource.
    EXPECT_EQ(later, "after 200");
    // The figures survive the stop. The refused request counts both as a request and as a failure,
    // hence 3 and 3.
    const ScriptResourceUsage* busy = usageOf("busy");
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(busy->httpRequests, 3u);
    EXPECT_EQ(busy->httpFailures, 3u);  // one refused, two cancelled
    EXPECT_EQ(busy->httpInFlight, 0u);
    const ScriptResourceUsage* after = usageOf("after");
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->httpRequests, 1u);
    EXPECT_EQ(after->httpFailures, 0u);
    EXPECT_GT(after->httpSeconds, 0.0);

    // `perf` has a row of each resource that made requests.
    ConsoleReply reply(kConsoleOrigin, true);
    server->consoleCommand("perf", reply, now);
    const std::string perf = reply.text();
    const size_t table = perf.find("HTTP: ресурс");
    ASSERT_NE(table, std::string::npos) << perf;
    // The search starts at the HTTP heading, so a row for the same resource in an earlier table
    // cannot match, and the leading line break ties the name to the start of a row.
    const size_t row = perf.find("\nbusy ", table);
    ASSERT_NE(row, std::string::npos) << perf;
    const std::string busyRow = perf.substr(row + 1, perf.find('\n', row + 1) - row - 1);
    // Requests, failures and requests in flight, the same 3, 3 and 0 as above. The spacing is part
    // of the match, so a change of column width in `perf` breaks this line.
    EXPECT_NE(busyRow.find(" 3       3       0 "), std::string::npos) << busyRow;
}

TEST_F(ScriptHttp, AThreadOfAStoppedResourceIsNeverResumed) {
    startCode("gone", withBase(R"(
        CreateThread(function()
            HTTP.request({ url = '{base}/slow/200' })
            print('resumed after stop')
        end)
    )"));
    stopResource("gone");
    // The marker keeps passes running after the stop, which gives a leftover answer for "gone" the
    // chance to resume its thread. Exact equality below then rules out the "resumed after stop"
    // line.
    startCode("marker", withBase(R"(
        HTTP.request({ url = '{base}/slow/400' }, function() print('marker done') end)
    )"));
    EXPECT_EQ(pumpUntil("marker done"), "marker done");
}

}  // namespace
}  // namespace vyr::unit

// One long call of the Lua library (a pattern that backtracks, string.rep
// of a huge count, table.concat or table.sort of a huge table) runs no
// script instruction for as long as it lasts; the watchdog still stops it
// inside the call, within the budget, and names the script line that made
// it. Calls that end in time give the results they always gave.
#include <chrono>
#include <string>

#include "script_fixture.h"

namespace vyr::unit {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The budget of the long calls; each of them would run far longer.
constexpr double kBudget = 0.1;
// What an abort may take beyond it: the watchdog's interrupt period and the
// scheduling of a busy machine.
constexpr double kMargin = 1.0;

double steadySeconds() {
    return std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count();
}

struct LongCall {
    const char* name;
    const char* call;      // the handler's line 2
    const char* setup;     // run before, with time enough
    const char* frame;     // how the traceback names the library function, if it shows
};

const LongCall kLongCalls[] = {
    {"find", "string.find(string.rep('a', 30000), '.-.-.-.-.-b')", "", "function 'string.find'"},
    {"gsub", "local s, n = string.rep('a', 30000):gsub('.-.-.-.-.-b', '')", "", "function 'string.gsub'"},
    {"gmatch", "for w in string.rep('a', 30000):gmatch('.-.-.-.-.-b') do print(w) end", "", "for iterator"},
    {"match", "local m = string.match(string.rep('a', 30000), '(.-)(.-)(.-)(.-)b')", "", "function 'string.match'"},
    {"find plain", "string.find(haystack, needle, 1, true)",
     "haystack = string.rep('a', 1 << 24) needle = string.rep('a', 1 << 16) .. 'b'", "function 'string.find'"},
    {"rep with separator", "local s = string.rep('a', 1e8, ',')", "", "function 'string.rep'"},
    // Each number is turned into text on the way: a slow step.
    {"concat", "local s = table.concat(big, ',')", "big = {} for i = 1, 3e6 do big[i] = i + 0.5 end",
     "function 'table.concat'"},
    {"sort", "table.sort(big)", "big = {} for i = 1, 4e6 do big[i] = (i * 7919) % 4000037 end",
     "function 'table.sort'"},
    {"move", "table.move({}, 1, 1e12, 1, {})", "", "function 'table.move'"},
    // The error inside is caught, and the next instruction raises it again:
    // only the time tells that the first one came from inside the call.
    {"under pcall", "local ok = pcall(string.find, string.rep('a', 30000), '.-.-.-.-.-b') print(ok)", "", nullptr},
};

class LongLibraryCall : public ScriptTest, public ::testing::WithParamInterface<LongCall> {
protected:
    // The watchdog measures the budget on the clock the server reads: the
    // real one here, since what is measured is a real call.
    void useRealClock() { server->clock = steadySeconds; }
};

TEST_P(LongLibraryCall, IsAbortedWithinTheBudgetNamingTheScriptLine) {
    const LongCall& c = GetParam();
    host().setTimeout(600.0);
    startCode("longcall", std::string("RegisterCommand('long', function()\n  ") + c.call + "\nend)\n" + c.setup +
                              "\nprint('ready')\n");
    ASSERT_EQ(joined(), "ready");
    useRealClock();
    host().setTimeout(kBudget);
    const double start = steadySeconds();
    command(0, "long", "");
    const double took = steadySeconds() - start;
    const std::string log = joined();
    EXPECT_LT(took, kBudget + kMargin) << log;
    EXPECT_NE(log.find("longcall/main.lua:2: превышено время выполнения"), std::string::npos) << log;
    // Stopped inside the library call, not after it returned.
    if (c.frame != nullptr) {
        EXPECT_NE(log.find(std::string("[C]: in ") + c.frame), std::string::npos) << log;
    }
    // The state goes on serving.
    host().setTimeout(600.0);
    EXPECT_EQ(eval("return string.find('abc', 'b')"), "2");
}

INSTANTIATE_TEST_SUITE_P(Calls, LongLibraryCall, ::testing::ValuesIn(kLongCalls),
                         [](const ::testing::TestParamInfo<LongCall>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 if (*p != ' ') name += *p;
                             return name;
                         });

struct Result {
    const char* code;
    const char* expected;
};

// Each call checks for the watchdog between its steps; none of that shows
// in what it returns.
const Result kResults[] = {
    {"return table.concat({string.find('hello world', 'o w')}, ' ')", "5 7"},
    {"return table.concat({string.find('hello world', '(l+)(o)')}, ' ')", "3 5 ll o"},
    {"return string.find(string.rep('a', 100000) .. 'b', '.-b')", "1"},
    {"return select(2, string.find(string.rep('a', 100000) .. 'b', 'a*b'))", "100001"},
    {"return string.find(string.rep('a', 5000) .. 'b', string.rep('a', 300) .. 'b', 1, true)", "4701"},
    {"return table.concat({string.gsub('hello world', '(o)', '[%1]')}, ' ')", "hell[o] w[o]rld 2"},
    {"return (string.gsub('f(a(b)c) g(d)', '%b()', '#'))", "f# g#"},
    {"return (string.gsub('THE (quick) fox', '%f[%a]%a+', 'W'))", "W (W) W"},
    {"local t = {} for k, v in string.gmatch('a=1, b=22', '(%w+)=(%w+)') do t[#t + 1] = k .. v end "
     "return table.concat(t, ';')",
     "a1;b22"},
    {"local n = 0 for _ in string.rep('x', 20000):gmatch('x') do n = n + 1 end return n", "20000"},
    {"return string.rep('ab', 3, ',')", "ab,ab,ab"},
    {"return #string.rep('abc', 1000000, '--')", "4999998"},
    {"return table.concat({1, 2, 3}, '-')", "1-2-3"},
    {"local t = {} for i = 1, 100000 do t[i] = 'x' end return #table.concat(t, ',')", "199999"},
    {"local t = {} for i = 1, 200000 do t[i] = (i * 7919) % 200003 end table.sort(t) "
     "for i = 2, #t do if t[i - 1] > t[i] then return 'unsorted at ' .. i end end return #t",
     "200000"},
    {"local t = table.move({1, 2, 3, 4, 5}, 2, 4, 1) return table.concat(t, ',')", "2,3,4,4,5"},
};

class LibraryResults : public ScriptTest, public ::testing::WithParamInterface<Result> {};

TEST_P(LibraryResults, AreUnchanged) { EXPECT_EQ(eval(GetParam().code), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, LibraryResults, ::testing::ValuesIn(kResults));

// A long call within its budget has the watchdog's hook set and taken off
// again inside it (it outlasts the interrupt period), and still returns the
// whole result.
class LongCallInTime : public ScriptTest {};

TEST_F(LongCallInTime, FinishesWithItsWholeResult) {
    server->clock = steadySeconds;
    host().setTimeout(600.0);
    const std::string code =
        "local t = {} for i = 1, 500000 do t[i] = (i * 7919) % 500009 end\n"
        "local t0 = os.clock() table.sort(t) local sorting = os.clock() - t0\n"
        "for i = 2, #t do if t[i - 1] > t[i] then return 'unsorted at ' .. i end end\n"
        "return sorting > 0.06 and 'sorted' or 'too fast to tell: ' .. sorting";
    EXPECT_EQ(eval(code), "sorted");
}

}  // namespace
}  // namespace vyr::unit

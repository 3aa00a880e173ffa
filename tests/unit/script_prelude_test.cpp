/*
 * Loads small Lua resources into a script host and compares the lines they print with what their
 * threads, timers, events, commands and exports should produce. A test starts code with startCode,
 * moves the host on with tickNow or tick, and reads the log through joined or newLines. Reading
 * also empties the log, so each check sees what was printed since the last read, and a bare
 * newLines() drops the lines of loading. joined puts '|' between lines, while print puts two
 * spaces between its arguments. eval runs code that belongs to no resource and gives back its
 * first result as text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script_fixture.h"

namespace vyr::unit {
namespace {

class Prelude : public ScriptTest {};

TEST_F(Prelude, ThreadBodyRunsUntilItsFirstWaitBeforeCreateThreadReturns) {
    startCode("t",
              "CreateThread(function() print('body') Wait(0) print('resumed') end)\n"
              "print('returned')\n");
    // 'body' comes first because CreateThread runs the function on the spot and returns at its
    // first Wait. The last tick below shows that a finished thread is not resumed again.
    EXPECT_EQ(joined(), "body|returned");
    tickNow();
    EXPECT_EQ(joined(), "resumed");
    tickNow();
    EXPECT_EQ(joined(), "");
}

TEST_F(Prelude, WaitZeroAndTimeoutZeroResumeOnTheNextTickOnly) {
    // The two calls differ at load: CreateThread prints 'loop 1' before 'loaded', while a
    // SetTimeout of 0 leaves its function for the next tick. From there both move one step a tick.
    // The fourth tick resumes the loop after its third Wait, where it ends without printing.
    startCode("t",
              "CreateThread(function()\n"
              "  for i = 1, 3 do print('loop ' .. i) Wait(0) end\n"
              "end)\n"
              "SetTimeout(0, function() print('timeout') Wait(0) print('timeout again') end)\n"
              "print('loaded')\n");
    EXPECT_EQ(joined(), "loop 1|loaded");
    tickNow();
    EXPECT_EQ(joined(), "loop 2|timeout");
    tickNow();
    EXPECT_EQ(joined(), "loop 3|timeout again");
    tickNow();
    EXPECT_EQ(joined(), "");
}

TEST_F(Prelude, ThreadsSpawnedDuringAPassWaitForTheNextOne) {
    startCode("t",
              "CreateThread(function()\n"
              "  Wait(0)\n"
              "  CreateThread(function() print('child first run') Wait(0) print('child second run') end)\n"
              "  print('parent')\n"
              "end)\n");
    newLines();
    tickNow();
    // The child's first part runs inside the parent's CreateThread call, hence before 'parent'.
    // Its Wait(0) is made while the pass is still going; if the pass also took threads added to
    // it, 'child second run' would show up here and not a tick later.
    EXPECT_EQ(joined(), "child first run|parent");
    tickNow();
    EXPECT_EQ(joined(), "child second run");
}

TEST_F(Prelude, TimedWaitsFollowTheGameTimer) {
    startCode("t",
              "CreateThread(function() Wait(100) print('100 done') end)\n"
              "SetTimeout(120, function() print('timeout 120') end)\n");
    int ticks = 0;
    std::string seen;
    // The limit of 10 ticks ends the loop with a failed check, not a hang, if the wait never
    // finishes.
    while (ticks < 10 && seen.find("100 done") == std::string::npos) {
        tick(50);
        ++ticks;
        seen += joined();
    }
    // One step of 50 cannot cover a wait of 100, so two is the least; the range leaves room for
    // one step more. The timer of 120 must still be pending when the wait ends, and come due
    // within the next step.
    EXPECT_GE(ticks, 2);
    EXPECT_LE(ticks, 3);
    EXPECT_EQ(seen.find("timeout 120"), std::string::npos);
    tick(50);
    EXPECT_EQ(joined(), "timeout 120");
}

TEST_F(Prelude, ClearTimeoutCancelsAPendingTimerAndIgnoresStaleHandles) {
    // Timer a is cleared before it is due, then cleared again, and nil and an unknown number are
    // passed too: none of these may raise an error or touch another timer. The handle of b goes
    // out through _G because a plain global would stay inside the resource, where eval could not
    // read it.
    startCode("t",
              "local a = SetTimeout(50, function() print('a ran') end)\n"
              "local b = Citizen.SetTimeout(200, function() print('b ran') end)\n"
              "print(math.type(a), a ~= b)\n"
              "ClearTimeout(a)\n"
              "Citizen.ClearTimeout(a)\n"
              "ClearTimeout(nil)\n"
              "ClearTimeout(12345)\n"
              "local c = SetTimeout(0, function() print('c first') Wait(100) print('c never') end)\n"
              "SetTimeout(0, function() Wait(0) ClearTimeout(c) end)\n"
              "_G.lateHandle = b\n");
    EXPECT_EQ(joined(), "integer  true");
    tick(50);
    // On this first step c prints and waits 100 more, and the other zero timer waits one tick.
    // That one clears c on the second step, before c would resume at about 150, on the third.
    EXPECT_EQ(joined(), "c first");
    // Cleared while its function waited inside: it never resumes.
    tick(50);
    tick(50);
    EXPECT_EQ(joined(), "");
    // The fourth step brings the total to 200, when b is due; clearing a and c has not disturbed
    // it.
    tick(50);
    EXPECT_EQ(joined(), "b ran");
    // The handle of a timer that already ran changes nothing.
    EXPECT_EQ(eval("ClearTimeout(lateHandle) return 'ok'"), "ok");
    tick(50);
    EXPECT_EQ(joined(), "");
}

TEST_F(Prelude, CommandTakenFromAnotherResourceIsLoggedNamingBoth) {
    // Command names are compared without regard to case, so 'Heal', 'heal' and 'HEAL' are one
    // command, and the log gives it in lower case. The notice depends on the owner: a second
    // registration by the same resource prints nothing.
    startCode("first", "RegisterCommand('Heal', function() print('first heals') end)\n"
                       "RegisterCommand('heal', function() print('first again') end)\n");
    EXPECT_EQ(joined(), "") << "a resource may replace its own command quietly";
    startCode("second", "RegisterCommand('HEAL', function() print('second heals') end)\n");
    EXPECT_EQ(joined(), "команда /heal ресурса second заменяет одноимённую команду ресурса first");
    EXPECT_TRUE(command(0, "heal", ""));
    EXPECT_EQ(joined(), "second heals");
}

TEST_F(Prelude, WaitOutsideAThreadIsBlamedOnTheCaller) {
    // eval names the chunk after its own text, so the position starts with the first line of the
    // code, cut short. The 2 after it is the line that calls Wait inside the inner function, which
    // shows that the error is placed at the caller and not in the prelude.
    EXPECT_EQ(eval("return select(2, pcall(function()\n Wait(5)\n end))"),
              "[string \"return select(2, pcall(function()...\"]:2: "
              "Wait() можно вызывать только внутри CreateThread / обработчика");
}

TEST_F(Prelude, ThreadErrorsAreReportedWithTraceAndOwner) {
    startCode("race", "CreateThread(function()\n  Wait(0)\n  error('crash')\nend)\n");
    // A thread made by code of no resource is reported under 'core'. Level 0 keeps Lua from adding
    // a position, so the message is exactly 'outside', and it is logged at once because the body
    // runs inside CreateThread.
    eval("CreateThread(function() error('outside', 0) end)");
    std::vector<std::string> lines = newLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[core] ошибка в потоке: outside");
    tickNow();
    lines = newLines();
    ASSERT_GE(lines.size(), 2u);
    // This thread fails after a Wait, when the tick resumes it and its resource is no longer
    // loading; the report must still carry the owner's name and the script's line.
    EXPECT_EQ(lines[0], "[race] ошибка в потоке: race/main.lua:3: crash");
    EXPECT_EQ(lines[1], "stack traceback:");
    // A wrong argument is an error for the caller to catch, unlike a failure inside the thread,
    // which goes to the log.
    EXPECT_NE(eval("return select(2, pcall(CreateThread, 5))").find("function expected"),
              std::string::npos);
    EXPECT_NE(eval("return select(2, pcall(SetTimeout, 0, 5))").find("function expected"),
              std::string::npos);
}

TEST_F(Prelude, CancellationCountsOnlyBeforeTheFirstWait) {
    startCode("c",
              "AddEventHandler('early', function() CancelEvent() Wait(0) end)\n"
              "AddEventHandler('late', function() Wait(0) CancelEvent() end)\n"
              "AddEventHandler('check', function() print(WasEventCanceled()) CancelEvent() print(WasEventCanceled()) end)\n");
    // The dispatch returns false when the event was cancelled. 'early' cancels before its Wait and
    // counts; 'late' has only reached its Wait when the result is taken.
    EXPECT_FALSE(event("early", 1));
    EXPECT_TRUE(event("late", 1));
    // Resumes the first 'late' handler, which now calls CancelEvent with no dispatch running. The
    // next two events show that neither this nor the earlier cancellation carries over: 'late'
    // still returns true, and 'check' starts with false.
    tickNow();
    EXPECT_TRUE(event("late", 1));
    newLines();
    EXPECT_FALSE(event("check", 1));
    EXPECT_EQ(joined(), "false|true");
}

TEST_F(Prelude, SourceIsSetForHandlersAndRestoredAfterwards) {
    // The nested event takes over source 7 from the outer one. Its cancellation makes TriggerEvent
    // return false but leaves the outer event uncancelled, so event() returns true below. After
    // the Wait source is nil: a handler that needs it later has to copy it into a local first, as
    // 'mine' does.
    startCode("s",
              "AddEventHandler('outer', function()\n"
              "  print('outer ' .. source)\n"
              "  local cancelled = not TriggerEvent('inner', 'x')\n"
              "  print('back ' .. source .. ' ' .. tostring(cancelled))\n"
              "  local mine = source\n"
              "  Wait(0)\n"
              "  print('later ' .. tostring(source) .. ' kept ' .. mine)\n"
              "end)\n"
              "AddEventHandler('inner', function(a) print('inner ' .. source .. a) CancelEvent() end)\n");
    EXPECT_EQ(eval("return tostring(source)"), "nil");
    EXPECT_TRUE(event("outer", 7));
    EXPECT_EQ(joined(), "outer 7|inner 7x|back 7 true");
    EXPECT_EQ(eval("return tostring(source)"), "nil");
    tickNow();
    EXPECT_EQ(joined(), "later nil kept 7");
}

TEST_F(Prelude, HandlersChangedDuringDispatchCountFromTheNextDispatch) {
    // The first dispatch goes through the handlers present when it began: 'second', added midway,
    // does not run. The next dispatch no longer has 'first', and 'second' comes after 'third'
    // because handlers run in the order they were added. Removing nil or a table that merely looks
    // like a handle changes nothing.
    startCode("h",
              "local second\n"
              "local first = AddEventHandler('ev', function()\n"
              "  print('first')\n"
              "  if not second then second = AddEventHandler('ev', function() print('second') end) end\n"
              "end)\n"
              "AddEventHandler('ev', function() print('third') RemoveEventHandler(first) end)\n"
              "RemoveEventHandler(nil) RemoveEventHandler({name = 'ev'})\n");
    newLines();
    event("ev", 1);
    EXPECT_EQ(joined(), "first|third");
    event("ev", 1);
    EXPECT_EQ(joined(), "third|second");
}

TEST_F(Prelude, AllHandlersRunWhenOneFailsOrCannotStart) {
    startCode("h",
              "AddEventHandler('ev', function() error('first fails') end)\n"
              "AddEventHandler('ev', 'not a function')\n"
              "AddEventHandler('ev', function() print('last runs ' .. source) end)\n");
    newLines();
    // A failing handler is not a cancellation, so the event still returns true.
    EXPECT_TRUE(event("ev", 3));
    const std::vector<std::string> lines = newLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[h] ошибка в потоке: h/main.lua:1: first fails");
    // Counted from the end, since the first error is followed by a traceback of no fixed length.
    // The handler that is not a function is accepted when added and reported at the dispatch, in a
    // single line.
    EXPECT_EQ(lines[lines.size() - 2].rfind("[h] ошибка в потоке: bad argument #1", 0), 0u)
        << lines[lines.size() - 2];
    EXPECT_EQ(lines.back(), "last runs 3");
    EXPECT_EQ(eval("return tostring(source)"), "nil");
}

TEST_F(Prelude, ExportsWorkWithColonAndDotCallsInTheCallersResource) {
    startCode("lib",
              "exports('add', function(a, b) return a + b, GetCurrentResourceName() end)\n"
              "exports('first', function(x) return x end)\n");
    // With a colon the export object arrives as an extra first argument and has to be dropped:
    // add(2, 3) gives 5. With a dot nothing may be dropped, even when the first argument is a
    // vector. The second value of add is 'user', so an export runs as the calling resource, not as
    // the one that defined it.
    startCode("user",
              "print(exports.lib:add(2, 3))\n"
              "print(exports.lib.add(4, 5))\n"
              "print(exports['lib'] == exports.lib)\n"
              "local v = vector3(1, 2, 3)\n"
              "print(exports.lib.first(v) == v)\n");
    EXPECT_EQ(joined(), "5  user|9  user|true|true");
    // Exports made outside any resource are found under 'core', yet no resource is current while
    // they run.
    eval("exports('free', function() return GetCurrentResourceName() end)");
    EXPECT_EQ(eval("return tostring(exports.core.free())"), "nil");
}

TEST_F(Prelude, MissingExportIsBlamedOnTheIndexingLine) {
    startCode("lib", "exports('there', function() end)");
    // Reading the missing name raises the error, before any call. Indexing a resource that does
    // not exist raises nothing by itself; the error comes at the next name and so can give both,
    // as in 'nobody.x'.
    startCode("user",
              "local ok, err = pcall(function()\n"
              "  return exports.lib.gone\n"
              "end)\n"
              "print(err)\n"
              "print(select(2, pcall(function() return exports.nobody:x() end)))\n");
    EXPECT_EQ(joined(), "user/main.lua:2: нет экспорта lib.gone|user/main.lua:5: нет экспорта nobody.x");
    stopResource("lib");
    const std::string err = eval("return select(2, pcall(function() return exports.lib.there end))");
    EXPECT_NE(err.find("]:1: нет экспорта lib.there"), std::string::npos) << err;
}

TEST_F(Prelude, ResourcesHaveTheirOwnGlobals) {
    // The environment holds itself under the name _ENV, so _ENV.counter and counter are the same
    // variable. Shared functions and libraries can still be reached from it.
    startCode("a", "counter = 1 print(_ENV.counter, _ENV == _ENV._ENV, type(print), type(json))");
    startCode("b", "print(tostring(counter)) counter = 2 print(counter)");
    EXPECT_EQ(joined(), "1  true  function  table|nil|2");
    EXPECT_EQ(eval("return tostring(counter)"), "nil");
}

TEST_F(Prelude, RestartRaisesStopThenStartAndMovesToTheEnd) {
    const std::string code =
        "AddEventHandler('onResourceStop', function(n) print('stop ' .. n .. ' by ' .. GetCurrentResourceName()) end)\n"
        "AddEventHandler('onResourceStart', function(n) print('start ' .. n) end)\n";
    startCode("r", code);
    startCode("other", "");
    EXPECT_EQ(joined(), "start r|start other");  // r's handler hears every start
    startCode("r", code);
    // Starting a running resource stops it first, with that resource current while its stop
    // handler runs. 'start r' appears once, so the old handlers are gone before the start event is
    // raised.
    EXPECT_EQ(joined(), "stop r by r|start r");
    // The restarted resource goes behind 'other': index 0 is 'other', index 1 is 'r', and index 2,
    // past the end, is nil.
    EXPECT_EQ(eval("return GetNumResources() .. GetResourceByFindIndex(0) .. GetResourceByFindIndex(1) .. "
                   "tostring(GetResourceByFindIndex(2))"),
              "2otherrnil");
    EXPECT_EQ(eval("return GetResourceState('r') .. GetResourceState('nope')"), "startedstopped");
    stopResource("r");
    EXPECT_EQ(joined(), "stop r by r");
    // A second stop raises no event, and the state of a stopped resource reads the same as that of
    // an unknown name.
    stopResource("r");
    EXPECT_EQ(joined(), "");
    EXPECT_EQ(eval("return GetNumResources() .. GetResourceState('r')"), "1stopped");
}

TEST_F(Prelude, StartEventOrderSeesHandlersOfTheStartingResource) {
    startCode("first", "AddEventHandler('onResourceStart', function(n) print('first sees ' .. n) end)");
    // The start event is raised after the resource's files have run, so a handler they add hears
    // its own resource start.
    EXPECT_EQ(joined(), "first sees first");
    startCode("second", "AddEventHandler('onResourceStart', function(n) print('second sees ' .. n) end)");
    EXPECT_EQ(joined(), "first sees second|second sees second");
}

TEST_F(Prelude, StoppingRemovesHandlersThreadsCommandsAndExports) {
    startCode("gone",
              "AddEventHandler('ev', function() print('handler') end)\n"
              "RegisterNetEvent('gone:net')\n"
              "RegisterCommand('cmd', function() print('cmd') end)\n"
              "exports('x', function() end)\n"
              "CreateThread(function() while true do Wait(0) print('tick') end end)\n");
    tickNow();
    EXPECT_EQ(joined(), "tick");
    stopResource("gone");
    // What follows up to the last check prints into one log, so the final empty string covers the
    // thread, the event, the command and the network event together.
    tickNow();
    EXPECT_TRUE(event("ev", 1));
    EXPECT_FALSE(command(0, "cmd", ""));
    EXPECT_EQ(eval("return pcall(function() return exports.gone.x end)"), "false");
    // The network mark stays.
    vyr::ByteReader none;
    netEvent("gone:net", 1, none);
    EXPECT_EQ(joined(), "");
}

TEST_F(Prelude, AResourceStoppingItselfFromItsThreadRunsNoMoreThreads) {
    startCode("self",
              "AddEventHandler('onResourceStop', function() print('stopping') end)\n"
              "CreateThread(function() while true do Wait(0) print('before') end end)\n"
              "CreateThread(function()\n"
              "  Wait(0)\n"
              "  __stopResource(GetCurrentResourceName())\n"
              "  print('rest of the stopping thread')\n"
              "  Wait(0)\n"
              "  print('never')\n"
              "end)\n"
              "CreateThread(function() while true do Wait(0) print('after') end end)\n"
              "SetTimeout(100, function() print('timer') end)\n");
    startCode("bystander", "CreateThread(function() while true do Wait(0) print('bystander') end end)");
    newLines();
    tickNow();
    // The second thread stops its own resource in the middle of a pass. The stop handler runs
    // inside that call, then the thread goes on to its next Wait and is not resumed. The 'after'
    // thread, later in the same pass, is skipped, while the other resource keeps its turn.
    EXPECT_EQ(joined(), "before|stopping|rest of the stopping thread|bystander");
    // Five steps of 50 make 250, well past the 100 of the stopped resource's timer, so it would
    // have printed by now.
    for (int i = 0; i < 5; ++i) tick(50);
    EXPECT_EQ(joined(), "bystander|bystander|bystander|bystander|bystander");
    EXPECT_EQ(eval("return GetResourceState('self')"), "stopped");
}

TEST_F(Prelude, FilesThatDoNotCompileAreReportedAndTheOthersRun) {
    start("files", {{"bom.lua", "\xEF\xBB\xBFprint('bom')"},
                    {"shebang.lua", "#!/bin/lua\nprint('shebang')"},
                    {"good.lua", "AddEventHandler('onResourceStart', function(n) print('started ' .. n) end)"},
                    {"binary.lua", std::string("\x1bLua", 4)}});
    const std::vector<std::string> lines = newLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("[files] ошибка в загрузке bom.lua: files/bom.lua:1:", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("[files] ошибка в загрузке shebang.lua: files/shebang.lua:1:", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("[files] ошибка в загрузке binary.lua: ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "started files");
}

TEST_F(Prelude, CommandHandlerGetsSourceAndRunsAsAThread) {
    startCode("cmds",
              "RegisterCommand('slow', function(src, args)\n"
              "  print('src ' .. src .. ' ' .. source)\n"
              "  Wait(0)\n"
              "  print('done ' .. args[1])\n"
              "end)\n"
              "RegisterCommand('SLOW', function() print('replaced') end)\n");
    newLines();
    // Both registrations come from one resource, so the later one has replaced the first without a
    // notice, and 'Slow' finds it whatever the case.
    EXPECT_TRUE(command(4, "Slow", "x"));
    EXPECT_EQ(joined(), "replaced");
    startCode("cmds2", "RegisterCommand('slow', function(src, args) print('src ' .. src .. ' ' .. source) Wait(0) print('done ' .. args[1]) end)");
    EXPECT_EQ(joined(), "команда /slow ресурса cmds2 заменяет одноимённую команду ресурса cmds");
    // The rest of the line is split at spaces, so args[1] is 'x'. command() returns at the
    // handler's Wait; the tick below finishes it with its arguments kept, while the global source
    // is already cleared.
    EXPECT_TRUE(command(4, "slow", "x y"));
    EXPECT_EQ(joined(), "src 4 4");
    EXPECT_EQ(eval("return tostring(source)"), "nil");
    tickNow();
    EXPECT_EQ(joined(), "done x");
}

TEST_F(Prelude, Vector3Arithmetic) {
    struct Row {
        const char* expr;
        const char* text;
    };
    // A plain table with x, y and z serves as an operand but is not a vector to IsVector3.
    // Multiplying two vectors goes component by component. The length of (3, 4, 12) is the root of
    // 9 + 16 + 144 = 169, so 13.0. Missing or false components count as 0, and text is rounded to
    // three places. Ordering is not defined, so the comparison with '<' raises an error and pcall
    // gives false.
    const Row rows[] = {
        {"vector3(1, 2, 3) + vector3(1, 1, 1)", "vector3(2.000, 3.000, 4.000)"},
        {"vector3(1, 2, 3) - {x = 1, y = 2, z = 3}", "vector3(0.000, 0.000, 0.000)"},
        {"vector3(1, 2, 3) * 2", "vector3(2.000, 4.000, 6.000)"},
        {"2 * vector3(1, 2, 3)", "vector3(2.000, 4.000, 6.000)"},
        {"vector3(1, 2, 3) * vector3(2, 3, 4)", "vector3(2.000, 6.000, 12.000)"},
        {"vector3(2, 4, 6) / 2", "vector3(1.000, 2.000, 3.000)"},
        {"-vector3(1, -2, 3)", "vector3(-1.000, 2.000, -3.000)"},
        {"#vector3(3, 4, 12)", "13.0"},
        {"vector3(1, 2, 3) == vec3(1, 2, 3)", "true"},
        {"vector3(1, 2, 3) == vector3(1, 2, 4)", "false"},
        {"vector3()", "vector3(0.000, 0.000, 0.000)"},
        {"vector3(false, nil, 1.23456)", "vector3(0.000, 0.000, 1.235)"},
        {"select('#', vector3(1, 2, 3):unpack())", "3"},
        {"IsVector3(vector3(1, 2, 3))", "true"},
        {"IsVector3({x = 1, y = 2, z = 3})", "false"},
        {"IsVector3('s')", "false"},
        {"pcall(function() return vector3(1,2,3) < vector3(2,3,4) end)", "false"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(eval(std::string("return ") + row.expr), row.text) << row.expr;
}

TEST_F(Prelude, CitizenTableAndTrace) {
    startCode("c",
              "Citizen.CreateThread(function() Citizen.Wait(0) Citizen.Trace('traced') end)\n"
              "Citizen.SetTimeout(0, function() print('timeout') end)\n");
    tickNow();
    EXPECT_EQ(joined(), "traced|timeout");
}

// Scripts' own coroutines are watched through the prelude's resume and
// wrap; what scripts see of them is the library's behaviour.
TEST_F(Prelude, ScriptCoroutinesBehaveAsTheLibrarysOwn) {
    struct Row {
        const char* code;
        const char* result;
    };
    // In the second row the first resume yields 7 (two values with the status), the next returns 7
    // and 8 (three), and the third finds the coroutine dead. An error leaving a wrapped function
    // gets the position of the line that called it, as in the ':3:' row; called straight from
    // pcall there is no such line and none is added. An error that is a table must come out as the
    // same table.
    const std::vector<Row> rows = {
        {"local g = coroutine.wrap(function(a) local b = coroutine.yield(a + 1) coroutine.yield(b * 2) end)\n"
         "return g(1) .. ' ' .. g(5)",
         "2 10"},
        {"local co = coroutine.create(function(x) return x, coroutine.yield(x) end)\n"
         "local a = table.pack(coroutine.resume(co, 7))\n"
         "local b = table.pack(coroutine.resume(co, 8))\n"
         "local c = table.pack(coroutine.resume(co))\n"
         "return table.concat({a.n, tostring(a[2]), b.n, b[2], b[3], c.n, tostring(c[1]), c[2]}, ' ')",
         "2 7 3 7 8 2 false cannot resume dead coroutine"},
        {"return select(2, pcall(coroutine.wrap(function()\n error('boom') end)))", "[string \"return select(2, pcall(coroutine.wrap(functio...\"]:2: boom"},
        {"local g = coroutine.wrap(function() error('boom', 0) end)\nlocal ok, e = pcall(function()\n g()\n end)\nreturn e",
         "[string \"local g = coroutine.wrap(function() error('bo...\"]:3: boom"},
        {"local t = {} return select(2, pcall(coroutine.wrap(function() error(t) end))) == t", "true"},
        {"return select(2, pcall(coroutine.resume, 5))", "bad argument #1 to 'resume' (coroutine expected, got number)"},
        {"return select(2, pcall(coroutine.wrap, 5))", "bad argument #1 to 'wrap' (function expected, got number)"},
    };
    for (const Row& row : rows) EXPECT_EQ(eval(row.code), row.result) << row.code;
    // Errors caught by the script itself leave no line in the log, unlike those that end a thread.
    EXPECT_EQ(joined(), "");
}

TEST_F(Prelude, TickReturnsAtOnceWithoutThreads) {
    for (int i = 0; i < 10; ++i) tickNow();
    EXPECT_EQ(joined(), "");
    // Ticks with nothing to run must not leave a resource set as the current one.
    EXPECT_EQ(eval("return GetCurrentResourceName()"), "nil");
}

}  // namespace
}  // namespace vyr::unit

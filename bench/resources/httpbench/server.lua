-- Measures what HTTP.request costs the server's tick and prints one
-- "httpbench <name> <value>" line per figure, then "httpbench done":
--   idle_ticks_per_s        ticks per second with nothing in flight (3 s)
--   idle_worst_gap_ms       the longest time between two ticks meanwhile
--   slow_ticks_per_s        ticks per second while 100 requests wait 3 s
--                           each for a server that answers late
--   slow_worst_gap_ms       the longest time between two ticks meanwhile
--   slow_all_answered_ms    from the first call until the 100th answer
--   slow_answered           answers that came back (of 100)
--   dead_ticks_per_s        the same while 100 requests wait on a server
--                           that never answers, until they time out (3 s)
--   dead_timed_out          of those, the ones that failed with "timeout"
-- Time comes from GetGameTimer, which the server reads once per pass.

local base = GetConvar('httpbench_base', '')
local function report(name, value) print(('httpbench %s %s'):format(name, value)) end

-- Counts ticks (a thread that waits 0 runs once per tick) until done()
-- says stop; returns ticks per second and the longest gap between two.
local function watchTicks(done)
    local ticks, worst, last, t0 = 0, 0, GetGameTimer(), GetGameTimer()
    while not done() do
        Wait(0)
        local now = GetGameTimer()
        worst = math.max(worst, now - last)
        last = now
        ticks = ticks + 1
    end
    return ticks * 1000 / math.max(GetGameTimer() - t0, 1), worst
end

-- Sends 100 requests at once with callbacks; returns when all are back.
local function burst(path, timeout)
    local back, ok, timedOut = 0, 0, 0
    local t0 = GetGameTimer()
    local finished
    for _ = 1, 100 do
        HTTP.request({ url = base .. path, timeout = timeout }, function(res, err)
            back = back + 1
            if res then ok = ok + 1 elseif err.code == 'timeout' then timedOut = timedOut + 1 end
            if back == 100 then finished = GetGameTimer() end
        end)
    end
    local rate, worst = watchTicks(function() return back == 100 end)
    return rate, worst, finished - t0, ok, timedOut
end

CreateThread(function()
    local stopAt = GetGameTimer() + 3000
    local rate, worst = watchTicks(function() return GetGameTimer() >= stopAt end)
    report('idle_ticks_per_s', ('%.2f'):format(rate))
    report('idle_worst_gap_ms', worst)

    local all, ok
    rate, worst, all, ok = burst('/slow/3000', 30)
    report('slow_ticks_per_s', ('%.2f'):format(rate))
    report('slow_worst_gap_ms', worst)
    report('slow_all_answered_ms', all)
    report('slow_answered', ok)

    local timedOut
    rate, worst, all, ok, timedOut = burst('/hang', 3)
    report('dead_ticks_per_s', ('%.2f'):format(rate))
    report('dead_worst_gap_ms', worst)
    report('dead_timed_out', timedOut)
    print('httpbench done')
end)

-- Creates bench_vehicles vehicles spread over a square of side bench_area
-- centred on 0,0. The driving bots take them in ascending id order.
local count = tonumber(GetConvar('bench_vehicles', '0')) or 0
local area = tonumber(GetConvar('bench_area', '1000')) or 1000

local seed = 12345
local function nextRandom()
    -- A fixed sequence, so every run places the vehicles alike.
    seed = (seed * 1103515245 + 12345) % 2147483648
    return seed / 2147483648
end

for i = 1, count do
    local x = (nextRandom() - 0.5) * area
    local y = (nextRandom() - 0.5) * area
    CreateVehicle('bench', vector3(x, y, 30.0), 0.0)
end
print(('bench: %d машин'):format(count))

-- Joins, kills and deaths per nickname, kept in data/scores.json inside this
-- resource's folder so that they survive restarts of the resource and of
-- the server.
description 'Статистика игроков: входы, убийства, смерти'

server_script 'server.lua'

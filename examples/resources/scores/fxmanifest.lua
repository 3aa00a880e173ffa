-- Joins, kills and deaths per nickname, kept in the server's database (the
-- `database` key of server.cfg) so that they survive restarts of the
-- resource and of the server, and can be shared by several servers.
description 'Статистика игроков: входы, убийства, смерти'

server_script 'server.lua'

-- Puts every player who enters the game on one of a few spawn points.
description 'Точки появления игроков'

server_script 'server.lua'

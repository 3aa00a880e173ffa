-- Commands whose output the remote console tests check byte for byte.
description 'Проверка удалённой консоли'

server_script 'server.lua'

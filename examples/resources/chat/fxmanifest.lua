-- Chat additions: a word filter on ordinary chat lines and the /me action.
description 'Чат: фильтр слов и команда /me'

server_script 'server.lua'

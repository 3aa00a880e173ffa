/*
 * Turns a Config into a ServerSettings by walking one table whose rows pair a key with a closure
 * that writes one field. readServerSettings gets each row's value from readConfigKey and hands it
 * to the row's store, so this code only converts values and puts them in place. The closures come
 * from into and mebibytes, which hold a pointer to member, and the field's type picks the overload
 * of take. The table, and the key list copied from it, are built on the first call and shared
 * afterwards. The remote console port can depend on another setting, so it is settled after the
 * walk.
 */
#include "server/settings.h"

#include <type_traits>

namespace vyr {

namespace {

using Store = std::function<void(ServerSettings&, const ConfigReading&)>;

// The overload is chosen at compile time from the field's own type. A field of a type without an
// overload, such as float or uint16_t, does not compile, because a non-const reference cannot bind
// to a converted value.
void take(std::string& field, const ConfigReading& r) { field = r.text; }
// Any number other than zero counts as true, so 2 and -1 switch a flag on just as 1 does.
void take(bool& field, const ConfigReading& r) { field = r.number != 0; }
// The cast drops a fraction toward zero, 2.9 becoming 2, and is undefined for a number that int
// cannot hold, so the reading has to be in range before it gets here.
void take(int& field, const ConfigReading& r) { field = static_cast<int>(r.number); }
void take(double& field, const ConfigReading& r) { field = r.number; }
// A negative number has no size_t value and the cast would be undefined, which is why rows that
// fill a count directly need a lower bound of zero or more; db_max_pending, for one, starts at 1.
void take(size_t& field, const ConfigReading& r) { field = static_cast<size_t>(r.number); }

// The field a key fills, of the settings or of their limits.
template <class T>
Store into(T ServerSettings::*field) {
    // The member pointer is captured by value, so the closure outlives this call, and the settings
    // object is supplied only when the row is stored. Fields of different types all end up as the
    // same Store type, which lets them share one vector.
    return [field](ServerSettings& s, const ConfigReading& r) { take(s.*field, r); };
}
template <class T>
Store into(T Limits::*field) {
    // Overload resolution picks this version from the class in the member pointer: &L::ackTimeout
    // lands here and writes to s.limits, while &S::port takes the version above.
    return [field](ServerSettings& s, const ConfigReading& r) { take(s.limits.*field, r); };
}
// A size the file gives in MiB and the server keeps in bytes.
template <class Owner>
Store mebibytes(size_t Owner::*field) {
    return [field](ServerSettings& s, const ConfigReading& r) {
        // The conversion comes before the shift, so a fraction is lost as whole MiB: 64 gives
        // 67108864 bytes, and 1.5 would give 1048576. The rows that use this allow up to 65536,
        // which is 2^36 bytes and needs a 64-bit size_t.
        size_t bytes = static_cast<size_t>(r.number) << 20;
        // The test must be constexpr: a pointer to a member of Limits cannot be applied to a
        // ServerSettings, so the branch that does not fit Owner has to be discarded, not merely
        // skipped at run time.
        if constexpr (std::is_same_v<Owner, Limits>)
            s.limits.*field = bytes;
        else
            s.*field = bytes;
    };
}

}  // namespace

// A new key is one row here (and its lines in README.md, examples/server.cfg
// and docs/operator-guide.md, which a test holds to this table).
const std::vector<ServerSetting>& serverSettingTable() {
    using K = ConfigKey::Kind;
    using S = ServerSettings;
    using L = Limits;
    // Defaults are text and go through the same reading as values from the file; they must agree
    // with the initial values in ServerSettings. rcon_port is the exception: its -1 lies outside
    // its own range of 0 to 65535 and has to reach the field unclamped for the fallback in
    // readServerSettings to work. Units depend on the helper: script_memory_mb and log_max_mb use
    // into and stay in MiB, while rows with mebibytes end up in bytes.
    static const std::vector<ServerSetting> table = {
        {{"name", K::Text, 1, 0, "VYR Server", "имя сервера в лаунчере и ответах на запросы"}, into(&S::name)},
        {{"gamemode", K::Text, 1, 0, "Roleplay", "режим игры рядом с именем"}, into(&S::gamemode)},
        {{"port", K::Port, 1, 0, "30200", "UDP порт игры (младшие 16 бит)"}, into(&S::port)},
        {{"maxplayers", K::Int, 1, 1000, "64", "мест на сервере"}, into(&S::maxPlayers)},
        {{"max_per_ip", K::Int, 1, 1000, "4", "игроков с одного IPv4 адреса"}, into(&S::maxPerIp)},
        {{"tickrate", K::Int, 5, 60, "20", "тактов в секунду"}, into(&S::tickrate)},
        {{"hour", K::Int, 0, 23, "12", "час мира при запуске"}, into(&S::hour)},
        {{"weather", K::Text, 1, 0, "CLEAR", "погода при запуске"}, into(&S::weather)},
        {{"minute_seconds", K::Float, 1, 0, "2.0", "секунд на игровую минуту; 0 и меньше стоят часы"},
         into(&S::minuteSeconds)},
        {{"script_timeout", K::Float, 0, 3600, "5", "секунд на один вызов скрипта; 0 без сторожа"},
         into(&S::scriptTimeout)},
        {{"script_memory_mb", K::Int, 0, 65536, "256", "МиБ памяти Lua на ресурс; 0 без предела"},
         into(&S::scriptMemoryMb)},
        {{"resources", K::List, 1, 0, "", "ресурсы, запускаемые при старте, по порядку"}, into(&S::startList)},
        {{"listed", K::Flag, 1, 0, "1", "сообщать о сервере мастер-серверу"}, into(&S::listed)},
        {{"master", K::Text, 1, 0, kDefaultMaster, "мастер-сервер, host[:port]"}, into(&S::master)},
        {{"database", K::Text, 1, 0, "server.db", "база данных скриптов: файл SQLite или URL PostgreSQL"},
         into(&S::database)},
        {{"db_max_pending", K::Int, 1, 1000000, "10000", "запросов к базе в очереди одного ресурса"},
         into(&S::dbMaxPending)},
        {{"db_max_pending_mb", K::Int, 1, 65536, "64", "МиБ запросов к базе в очереди одного ресурса"},
         mebibytes(&S::dbMaxPendingBytes)},
        {{"database_connections", K::Int, 1, 64, "4", "соединений с PostgreSQL; у SQLite всегда одно"},
         into(&S::dbConnections)},
        {{"bans_store", K::Text, 1, 0, "file", "где хранятся баны: file или database (общие для серверов базы)"},
         into(&S::bansStore)},
        {{"http_max_requests", K::Int, 1, 100000, "256", "HTTP-запросов скриптов в пути, на всех"},
         into(&S::httpMaxRequests)},
        {{"http_max_per_resource", K::Int, 1, 100000, "128", "HTTP-запросов в пути у одного ресурса"},
         into(&S::httpMaxPerResource)},
        {{"http_max_queued_mb", K::Int, 1, 65536, "64", "МиБ HTTP-запросов и ответов в пути, на всех"},
         mebibytes(&S::httpMaxQueuedBytes)},
        {{"http_ca_file", K::Text, 1, 0, "", "PEM-файл центров сертификации сверх системных"}, into(&S::httpCaFile)},
        {{"resource_watch", K::Flag, 1, 0, "0", "перезапускать ресурс при изменении его файлов"},
         into(&S::resourceWatch)},
        {{"resource_watch_quiet_ms", K::Int, 20, 60000, "300", "мс тишины после изменения до перезапуска"},
         into(&S::resourceWatchQuietMs)},
        {{"proof_timeout", K::Float, 1, 60, "5", "с до первого пакета Data новой сессии"}, into(&L::proofTimeout)},
        {{"ack_timeout", K::Float, 2, 300, "10", "с без подтверждений до отключения"}, into(&L::ackTimeout)},
        {{"reconnect_silence", K::Float, 0, 60, "2", "с тишины, после которых новый токен заменяет игрока"},
         into(&L::reconnectSilence)},
        {{"reply_bytes_per_second", K::Float, 0, 1e9, "1024", "байт/с ответов непроверенному адресу; 0 без предела"},
         into(&L::replyBytesPerSecond)},
        {{"reply_burst_bytes", K::Float, 256, 1e9, "4096", "запас байт ответов одному адресу"},
         into(&L::replyBurstBytes)},
        {{"reply_total_bytes_per_second", K::Float, 0, 1e9, "65536", "байт/с ответов всем непроверенным адресам"},
         into(&L::replyTotalBytesPerSecond)},
        {{"reply_total_burst_bytes", K::Float, 256, 1e9, "131072", "запас байт ответов всем адресам"},
         into(&L::replyTotalBurstBytes)},
        {{"connects_per_second", K::Float, 0, 1e6, "4", "запросов Connect в секунду с адреса; 0 без предела"},
         into(&L::connectsPerSecond)},
        {{"connect_burst", K::Float, 8, 1e6, "16", "запас запросов Connect с адреса"}, into(&L::connectBurst)},
        {{"max_datagrams_per_pass", K::Int, 64, 1000000, "256", "датаграмм за проход главного цикла"},
         into(&L::maxDatagramsPerPass)},
        {{"max_reliable_messages", K::Int, 1024, 100000000, "131072", "сообщений в очереди отправки игрока"},
         into(&L::maxReliableMessages)},
        {{"max_reliable_mb", K::Int, 1, 65536, "256", "МиБ в очереди отправки игрока"},
         mebibytes(&L::maxReliableBytes)},
        {{"fragment_budget_mb", K::Int, 9, 65536, "64", "МиБ на сообщения клиентов по частям, на всех"},
         mebibytes(&L::fragmentBudgetBytes)},
        {{"fragment_timeout", K::Float, 1, 600, "10", "с ожидания следующей части сообщения"},
         into(&L::fragmentTimeout)},
        {{"chat_per_second", K::Float, 0, 1e6, "5", "строк чата в секунду от игрока; 0 без предела"},
         into(&L::chatPerSecond)},
        {{"chat_burst", K::Float, 1, 1e6, "20", "запас строк чата игрока"}, into(&L::chatBurst)},
        {{"commands_per_second", K::Float, 0, 1e6, "10", "команд в секунду от игрока; 0 без предела"},
         into(&L::commandsPerSecond)},
        {{"command_burst", K::Float, 1, 1e6, "30", "запас команд игрока"}, into(&L::commandBurst)},
        {{"events_per_second", K::Float, 0, 1e6, "200", "сетевых событий в секунду от игрока; 0 без предела"},
         into(&L::eventsPerSecond)},
        {{"event_burst", K::Float, 1, 1e6, "400", "запас сетевых событий игрока"}, into(&L::eventBurst)},
        {{"event_bytes_per_second", K::Float, 0, 1e12, "1048576", "байт сетевых событий в секунду от игрока"},
         into(&L::eventBytesPerSecond)},
        {{"event_burst_bytes", K::Float, 9437184, 1e12, "9437184", "запас байт сетевых событий (8 МиБ входят)"},
         into(&L::eventBurstBytes)},
        {{"flood_kick_seconds", K::Float, 1, 3600, "5", "с сверх предела до отключения за флуд"},
         into(&L::floodKickSeconds)},
        {{"log_lines_per_second", K::Int, 0, 100000, "20", "строк лога в секунду по вине адреса; 0 без предела"},
         into(&S::logLinesPerSecond)},
        {{"log_burst", K::Int, 1, 1000000, "50", "запас строк лога по вине адреса"}, into(&S::logBurst)},
        {{"log_max_mb", K::Int, 0, 1048576, "100", "МиБ server.log до смены файла; 0 никогда"}, into(&S::logMaxMb)},
        {{"log_keep", K::Int, 1, 1000, "5", "старых файлов лога хранится"}, into(&S::logKeep)},
        {{"rcon_password", K::Text, 1, 0, "", "пароль удалённой консоли; пусто: выключена"}, into(&S::rconPassword)},
        // -1: the game port, resolved once the table is read.
        {{"rcon_port", K::Int, 0, 65535, "-1", "TCP порт удалённой консоли (по умолчанию порт игры)"},
         into(&S::rconPort)},
        {{"rcon_bind", K::Text, 1, 0, kDefaultRemoteBind, "адрес удалённой консоли"}, into(&S::rconBind)},
        {{"metrics_port", K::Int, 0, 65535, "0", "TCP порт /metrics и /status.json; 0 выключен"},
         into(&S::metricsPort)},
        {{"metrics_bind", K::Text, 1, 0, kDefaultRemoteBind, "адрес /metrics"}, into(&S::metricsBind)},
        {{"a2s", K::Flag, 1, 0, "1", "отвечать на стандартные запросы о сервере"}, into(&S::a2s)},
    };
    // The reference is to a static, so callers may keep it, and its initialization is thread-safe
    // by the language.
    return table;
}

const std::vector<ConfigKey>& serverConfigKeys() {
    // The lambda runs once, on the first call, which in turn builds the table if nothing has asked
    // for it yet.
    static const std::vector<ConfigKey> keys = [] {
        std::vector<ConfigKey> out;
        // Keys are copied in table order, so entry i here describes row i there.
        for (const ServerSetting& s : serverSettingTable()) out.push_back(s.key);
        return out;
    }();
    return keys;
}

ServerSettings readServerSettings(const Config& config) {
    // Starts from the member initializers, so a field that no row fills would keep its initial
    // value.
    ServerSettings s;
    // Rows write separate fields and none reads another's result, so their order does not affect
    // the outcome.
    for (const ServerSetting& row : serverSettingTable()) row.store(s, readConfigKey(config, row.key));
    // This has to follow the loop, since port may be stored before or after rcon_port. Only a
    // negative value is replaced: a configured 0 stays 0, which asks for a free port. The mask
    // keeps the low 16 bits, so a port of 95736 gives 30200 here, while s.port itself keeps the
    // number as configured.
    if (s.rconPort < 0) s.rconPort = s.port & 0xFFFF;
    return s;
}

}  // namespace vyr

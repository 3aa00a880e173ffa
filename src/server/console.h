#pragma once
// The operator's commands: where their answers go (ConsoleReply) and the
// table of built-in commands that the interpreter and the help text share.
// Main thread only.
#include <string>
#include <utility>
#include <vector>

namespace vyr {

class Server;

// The origin of lines typed on the server's own console.
inline constexpr const char* kConsoleOrigin = "консоль";

// Where one command's answer goes. Every answer line is logged, as the
// console has always answered; a collecting reply also keeps the whole
// answer (its own lines and every line logged while the command ran, such
// as a resource's start line or a script command's prints) for a caller
// that is not looking at the log, such as a remote console.
class ConsoleReply {
public:
    // `origin` names who typed the line, for log lines that want to say so
    // (kConsoleOrigin, or e.g. "rcon 127.0.0.1:5555").
    explicit ConsoleReply(std::string origin = kConsoleOrigin, bool collect = false)
        : origin_(std::move(origin)), collect_(collect) {}

    // One printf-style answer line.
    void line(const char* format, ...)
#if defined(__MINGW32__) && defined(__MINGW_PRINTF_FORMAT) && !defined(__clang__)
        __attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)))
#elif defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;

    const std::string& origin() const { return origin_; }
    bool collects() const { return collect_; }
    // The collected answer, one line per '\n'; empty unless collecting.
    const std::string& text() const { return text_; }

private:
    friend class Server;  // captures the log into text_ while a command runs
    std::string origin_;
    bool collect_;
    std::string text_;
};

// What a command handler is given: the parsed line and where to answer.
struct ConsoleCall {
    Server& server;
    const std::string& name;                // the name as typed (one of the row's)
    const std::string& args;                // argument text, trimmed
    const std::vector<std::string>& words;  // argument text split at blanks
    ConsoleReply& reply;
    double now;  // the pass's time, for what the command runs
};

// One built-in command. A line whose name is in `names` or `aliases` runs
// `run`, provided it has an argument word when `needsWord` (otherwise the
// line goes on to the script commands, like any unknown name).
struct ConsoleCommand {
    std::vector<std::string> names;    // shown by help, joined with '|'
    std::vector<std::string> aliases;  // accepted too, not shown
    const char* arguments;             // as help shows them ("" for none)
    bool needsWord;
    bool listed;                       // false only for help itself
    void (*run)(ConsoleCall& call);
};

// The built-in commands, in the order help lists them.
const std::vector<ConsoleCommand>& consoleCommands();
// "Команды: ..." built from the table.
std::string consoleHelpText();
// How help shows one row: its names joined with '|', then its arguments.
std::string consoleUsage(const ConsoleCommand& command);

}  // namespace vyr

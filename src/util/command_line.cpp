/*
 * Reads the arguments in one pass into a local CommandLine and hands it over only once all were
 * accepted, so a failed parse sets error and leaves out untouched.
 */
#include "util/command_line.h"

namespace vyr {

bool parseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& error) {
    CommandLine line;
    // A separate flag, because configPath already holds its default before any argument is read.
    bool havePath = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--version") {
            line.version = true;
        } else if (a == "--set") {
            if (i + 1 >= args.size()) {
                error = "--set ждёт ключ=значение";
                return false;
            }
            // Takes the next argument whatever it looks like and steps past it.
            line.sets.push_back(args[++i]);
        } else if (a.rfind("--set=", 0) == 0) {
            line.sets.push_back(a.substr(6));
        } else if (a == "--dir") {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                error = "--dir ждёт папку сервера";
                return false;
            }
            line.folder = args[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            // Not taken for a file name: a mistyped option would otherwise
            // end as "no settings file --verison".
            error = "Неизвестный параметр " + a + " (есть: файл настроек, --dir папка, --set ключ=значение, --version)";
            return false;
        } else if (havePath) {
            error = "Файл настроек назван дважды: " + line.configPath + " и " + a;
            return false;
        } else {
            // A lone "-" or an empty argument also ends here and counts as the path.
            line.configPath = a;
            havePath = true;
        }
    }
    out = std::move(line);
    return true;
}

}  // namespace vyr

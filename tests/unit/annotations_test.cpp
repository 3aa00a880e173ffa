// The editor definitions in sdk/vyr.lua against the globals that the real
// script host gives scripts: nothing the server offers may be missing from
// the file, and nothing the file declares may be missing on the server.
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "script_fixture.h"

namespace vyr::unit {
namespace {

std::string readAnnotations() {
    std::ifstream in(std::string(VYR_SOURCE_DIR) + "/sdk/vyr.lua", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Keys of the global table of `s` whose names are strings.
std::set<std::string> globalNames(lua_State* s) {
    std::set<std::string> names;
    lua_pushglobaltable(s);
    lua_pushnil(s);
    while (lua_next(s, -2) != 0) {
        if (lua_type(s, -2) == LUA_TSTRING) names.insert(lua_tostring(s, -2));
        lua_pop(s, 1);
    }
    lua_pop(s, 1);
    return names;
}

// What a plain Lua 5.4 state has before the server adds anything.
std::set<std::string> standardGlobals() {
    lua_State* s = luaL_newstate();
    luaL_openlibs(s);
    std::set<std::string> names = globalNames(s);
    lua_close(s);
    return names;
}

// A declaration at the start of a line: `function NAME(` or `NAME = `.
bool declares(const std::string& text, const std::string& name) {
    const std::string body = "\n" + text;
    return body.find("\nfunction " + name + "(") != std::string::npos ||
           body.find("\n" + name + " = ") != std::string::npos;
}

class Annotations : public ScriptTest {
protected:
    void SetUp() override {
        ScriptTest::SetUp();
        text = readAnnotations();
        ASSERT_NE(text.find("---@meta"), std::string::npos) << "sdk/vyr.lua missing or not a definition file";
    }

    // The type of _G[name], or of _G[name][field] when a field is given.
    int globalType(const std::string& name, const std::string& field = {}) {
        lua_getglobal(state(), name.c_str());
        int type = lua_type(state(), -1);
        if (!field.empty()) {
            type = LUA_TNIL;
            if (lua_istable(state(), -1)) type = lua_getfield(state(), -1, field.c_str());
            lua_pop(state(), 1);
        }
        lua_pop(state(), 1);
        return type;
    }

    std::string text;
};

TEST_F(Annotations, DeclareEveryFunctionAndTableTheServerGivesScripts) {
    const std::set<std::string> standard = standardGlobals();
    std::vector<std::string> missing;
    size_t checked = 0;
    for (const std::string& name : globalNames(state())) {
        // "__" marks the entry points between the host and the prelude.
        if (name.rfind("__", 0) == 0 || standard.count(name)) continue;
        const int type = globalType(name);
        if (type != LUA_TFUNCTION && type != LUA_TTABLE) continue;
        ++checked;
        if (!declares(text, name)) missing.push_back(name);
        if (type != LUA_TTABLE) continue;
        // The functions that tables such as json and Citizen carry.
        lua_getglobal(state(), name.c_str());
        lua_pushnil(state());
        while (lua_next(state(), -2) != 0) {
            if (lua_type(state(), -2) == LUA_TSTRING && lua_type(state(), -1) == LUA_TFUNCTION) {
                const std::string member = name + "." + lua_tostring(state(), -2);
                ++checked;
                if (!declares(text, member)) missing.push_back(member);
            }
            lua_pop(state(), 1);
        }
        lua_pop(state(), 1);
    }
    // 42 natives besides print, and the prelude's functions and tables.
    EXPECT_GE(checked, 65u) << "fewer server globals than expected: is the host up?";
    std::string list;
    for (const auto& m : missing) list += " " + m;
    EXPECT_TRUE(missing.empty()) << "not declared in sdk/vyr.lua:" << list;
}

TEST_F(Annotations, DeclareNothingTheServerLacks) {
    // Top-level declarations only: `function A(`, `function A.b(`, `A = `.
    static const std::regex function("^function ([A-Za-z_][A-Za-z0-9_]*)(?:\\.([A-Za-z_][A-Za-z0-9_]*))?\\(");
    static const std::regex variable("^([A-Za-z_][A-Za-z0-9_]*) = ");
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> stale;
    size_t functions = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_search(line, m, function)) {
            ++functions;
            if (globalType(m[1].str(), m[2].str()) != LUA_TFUNCTION) stale.push_back(m[0].str());
        } else if (std::regex_search(line, m, variable)) {
            // `source` exists only while an event or command is handled.
            if (m[1].str() == "source") continue;
            if (globalType(m[1].str()) == LUA_TNIL) stale.push_back(m[0].str());
        }
    }
    EXPECT_GE(functions, 65u);
    std::string list;
    for (const auto& s : stale) list += "\n  " + s;
    EXPECT_TRUE(stale.empty()) << "declared but not on the server:" << list;
}

TEST_F(Annotations, DeclareThePrintNativeThatReplacesTheStandardOne) {
    // print is a standard name, so the sweep above skips it; the server's
    // own function stands there all the same and must stay declared.
    EXPECT_TRUE(declares(text, "print"));
    lua_State* plain = luaL_newstate();
    luaL_openlibs(plain);
    lua_getglobal(plain, "print");
    const lua_CFunction standardPrint = lua_tocfunction(plain, -1);
    lua_close(plain);
    lua_getglobal(state(), "print");
    EXPECT_NE(lua_tocfunction(state(), -1), standardPrint);
    lua_pop(state(), 1);
}

}  // namespace
}  // namespace vyr::unit

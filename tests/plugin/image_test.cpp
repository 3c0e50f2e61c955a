// The plugin image as Orvale sees it: the header found by its magic, the entry
// table searched by exact name, the constant entry points and the script
// library's tables.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvale/host.h"
#include "plugin/entry.h"

namespace {

using orvale::Host;

// The twenty-one entry names in the order the plugin's entry table must hold them.
// NetrillEntryTable.OrderAndHeader indexes this array alongside netrill::EntryTable, so reordering
// it breaks that test. The NetrillImage tests only walk it as a set of names.
constexpr const char* EntryNames[] = {
    "InitPlugin",   "ClosePlugin", "RequirePlugin", "FOpen",          "FClose",        "FRead",       "FGetC",
    "FWrite",       "FPutC",       "FSeek",         "FFlush",         "FEof",          "FStat",       "Stat",
    "GetBaseTable", "GetCommands", "GetConstants",  "GetHelpStrings", "GetExtensions", "InitLibrary", "FreeLibrary",
};

// Each test loads netrill.opx through the host singleton and unloads it afterwards, so no test
// sees another's loaded plugin.
class NetrillImage : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        plugin_ = Host::Instance().Load(Host::PluginPath("netrill.opx"), &error);
        // A fatal failure in SetUp skips the test body, and the host's error text is printed with
        // it.
        ASSERT_NE(plugin_, nullptr) << error;
    }
    void TearDown() override {
        // TearDown still runs after SetUp failed, so plugin_ may be null here.
        if (plugin_ != nullptr) Host::Instance().Unload(plugin_);
    }

    orvale::Plugin* plugin_ = nullptr;
};

// The set drops duplicate pointers, so a final size of 21 shows that no two names resolve to the
// same entry point.
TEST_F(NetrillImage, EveryEntryNameResolvesToItsOwnEntryPoint) {
    std::set<void*> seen;
    for (const char* name : EntryNames) {
        void* entry = plugin_->Entry(name);
        EXPECT_NE(entry, nullptr) << name;
        seen.insert(entry);
    }
    EXPECT_EQ(seen.size(), std::size(EntryNames));
}

// Lookup is exact: changed case, a leading or trailing space or newline, a prefix ("FRe"), an
// extension ("FReadX"), the empty string and the script command name "SetConfig" all find nothing.
TEST_F(NetrillImage, NearMissesResolveToNothing) {
    for (const char* name : {"initplugin", "INITPLUGIN", "InitPlugin ", " InitPlugin", "", "FRe", "FReadX",
                             "freelibrary", "SetConfig", "InitPlugin\n"}) {
        EXPECT_EQ(plugin_->Entry(name), nullptr) << '"' << name << '"';
    }
}

// Only question 2 gets a non-zero answer (4); every other value tried, negative included, gets 0.
TEST_F(NetrillImage, ExtensionsAnswerOnlyTheQuestionTwo) {
    auto getExtensions = plugin_->EntryAs<orvale::GetExtensionsFn>("GetExtensions");
    ASSERT_NE(getExtensions, nullptr);
    struct Case {
        int32_t question;
        int32_t answer;
    };
    for (Case c :
         {Case{.question = 2, .answer = 4}, Case{.question = 0, .answer = 0}, Case{.question = 1, .answer = 0},
          Case{.question = 3, .answer = 0}, Case{.question = 4, .answer = 0}, Case{.question = -2, .answer = 0}}) {
        EXPECT_EQ(getExtensions(c.question), c.answer) << c.question;
    }
}

TEST_F(NetrillImage, WriteSideAndStatAnswerZero) {
    char byte = 'x';
    orvale::FileStatus status{};
    status.size = 1234;
    EXPECT_EQ(plugin_->EntryAs<orvale::FWriteFn>("FWrite")(nullptr, &byte, 1), 0);
    EXPECT_EQ(plugin_->EntryAs<orvale::FPutCFn>("FPutC")(nullptr, 'x'), 0);
    EXPECT_EQ(plugin_->EntryAs<orvale::FFlushFn>("FFlush")(nullptr), 0);
    auto stat = plugin_->EntryAs<orvale::StatFn>("Stat");
    EXPECT_EQ(stat("http://127.0.0.1/", &status), 0);
    EXPECT_EQ(stat("", &status), 0);
    EXPECT_EQ(status.size, 1234) << "Stat writes nothing";
}

// The command and help tables are arrays ended by a null row: one SetConfig command, then {null,
// null}; one help line, then null. GetConstants returns null rather than a table.
TEST_F(NetrillImage, ScriptLibraryTables) {
    EXPECT_STREQ(plugin_->EntryAs<orvale::GetBaseTableFn>("GetBaseTable")(), "netrill");
    // The host's BaseName must agree with what GetBaseTable returns.
    EXPECT_EQ(plugin_->BaseName(), "netrill");

    const orvale::CommandEntry* commands = plugin_->EntryAs<orvale::GetCommandsFn>("GetCommands")();
    ASSERT_NE(commands, nullptr);
    EXPECT_STREQ(commands[0].name, "SetConfig");
    EXPECT_NE(commands[0].function, nullptr);
    EXPECT_EQ(commands[1].name, nullptr);
    EXPECT_EQ(commands[1].function, nullptr);

    EXPECT_EQ(plugin_->EntryAs<orvale::GetConstantsFn>("GetConstants")(), nullptr);

    const char* const* help = plugin_->EntryAs<orvale::GetHelpStringsFn>("GetHelpStrings")();
    ASSERT_NE(help, nullptr);
    EXPECT_STREQ(help[0], "netrill.SetConfig(tag$, val) -- configure Netrill plugin");
    EXPECT_EQ(help[1], nullptr);

    // InitLibrary and FreeLibrary accept a null argument; InitLibrary answers 0.
    EXPECT_EQ(plugin_->EntryAs<orvale::InitLibraryFn>("InitLibrary")(nullptr), 0);
    plugin_->EntryAs<orvale::FreeLibraryFn>("FreeLibrary")(nullptr);
}

// The bytes of the .opx that the loader maps, segment by segment.
std::vector<std::string_view> LoadedSegments(const std::string& image) {
    std::vector<std::string_view> segments;
    // A file shorter than an ELF64 header yields no segments, which the caller's ASSERT_FALSE
    // turns into a failure.
    if (image.size() < sizeof(Elf64_Ehdr)) return segments;
    Elf64_Ehdr header;
    // Copying the header out with memcpy avoids reading a struct through the string's possibly
    // unaligned bytes.
    std::memcpy(&header, image.data(), sizeof header);
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr program;
        // Program header i is read at e_phoff + i * sizeof(Elf64_Phdr) from the file image.
        std::memcpy(&program, image.data() + header.e_phoff + i * sizeof program, sizeof program);
        if (program.p_type != PT_LOAD) continue;
        // Only p_filesz bytes are taken, so the zero-filled tail of a segment (p_memsz beyond
        // p_filesz) is not searched.
        segments.emplace_back(image.data() + program.p_offset, program.p_filesz);
    }
    return segments;
}

// Searching resumes at at + 1, so overlapping matches count separately: "aa" in "aaa" counts 2.
// Each segment is searched on its own, so a match spanning two segments is not counted.
size_t CountIn(const std::vector<std::string_view>& segments, std::string_view needle) {
    size_t count = 0;
    for (std::string_view segment : segments) {
        for (size_t at = segment.find(needle); at != std::string_view::npos; at = segment.find(needle, at + 1)) {
            ++count;
        }
    }
    return count;
}

// Orvale takes the first match of the magic as the header, so any other copy
// of the eight bytes in the mapped image would be mistaken for it.
TEST(NetrillImageFile, MagicOccursOnceAndVersionStringIsMapped) {
    std::ifstream in(Host::PluginPath("netrill.opx"), std::ios::binary);
    ASSERT_TRUE(in) << Host::PluginPath("netrill.opx");
    // The istreambuf_iterator pair reads the whole file in binary, NUL bytes included.
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string_view> segments = LoadedSegments(image);
    ASSERT_FALSE(segments.empty());

    EXPECT_EQ(CountIn(segments, "ORVALEPG"), 1u);
    constexpr char version[] = "$VER: netrill.opx 2.0 (25.04.26) [ppc-amigaos]";
    EXPECT_EQ(CountIn(segments, std::string_view(version, sizeof version)), 1u);  // with its terminator
}

// The same table, seen from inside: the names in their fixed order, each
// resolving to the entry point beside it, and the header pointing at the
// resolver.
TEST(NetrillEntryTable, OrderAndHeader) {
    // Every named entry must sit at its index in EntryNames, and ResolveEntry must return the
    // function stored beside it.
    for (int i = 0; i < netrill::EntryCount; ++i) {
        ASSERT_NE(netrill::EntryTable[i].name, nullptr) << i;
        EXPECT_STREQ(netrill::EntryTable[i].name, EntryNames[i]);
        EXPECT_EQ(netrill::ResolveEntry(EntryNames[i]), netrill::EntryTable[i].function);
    }
    // The table ends with a sentinel row at EntryCount, with null name and null function.
    EXPECT_EQ(netrill::EntryTable[netrill::EntryCount].name, nullptr);
    EXPECT_EQ(netrill::EntryTable[netrill::EntryCount].function, nullptr);

    // The magic is compared as 8 raw bytes, without a terminator.
    EXPECT_EQ(std::memcmp(netrill::PluginImageHeader.magic, "ORVALEPG", 8), 0);
    EXPECT_EQ(netrill::PluginImageHeader.value, 3u);
    // The header's resolve field holds ResolveEntry itself.
    EXPECT_EQ(netrill::PluginImageHeader.resolve, &netrill::ResolveEntry);
    EXPECT_EQ(netrill::ResolveEntry("InitPlugin"), reinterpret_cast<void*>(&netrill::InitPlugin));
    // A null name resolves to null instead of being looked up.
    EXPECT_EQ(netrill::ResolveEntry(nullptr), nullptr);
}

}  // namespace

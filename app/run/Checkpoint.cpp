/*
 * Saves the state of an evolving run as JSON text and reads it back with checks. Writing streams
 * the programs in pieces to a string or a file and fills in a checksum last. Reading goes from the
 * file through ParseCheckpoint, which verifies the checksum before it parses and then checks the
 * fields in an order where later limits depend on earlier values. CheckCheckpointForRun then
 * compares the result with the run's configuration and statistics log, and ReplayDraws brings the
 * random generator to the saved position. The field helpers throw std::invalid_argument, which
 * these two checking functions turn into a ModelError naming the file.
 */
#include "run/Checkpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "OperationTable.h"
#include "Rand.h"
#include "files/CheckedFile.h"
#include "files/JsonText.h"
#include "model/ModelFile.h"
#include "run/Signals.h"
#include "settings/SettingsJson.h"

namespace QuorinTool {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// 1: every instruction an object; 2: instructions as short arrays, the
// elapsed time, whether the run had finished, and a checksum of the text.
constexpr int checkpointVersion = 2;
// Must equal, byte for byte, the start of the head that WriteCheckpointTo dumps, since that
// function cuts this many characters off it. ParseCheckpoint recognises the compact form by the
// same bytes.
const std::string versionMember = "{\"quorin-checkpoint\":" + std::to_string(checkpointVersion) + ",";
const std::string checksumMember = "\"fnv1a64\":\"";

constexpr std::uint64_t fnvStart = 0xcbf29ce484222325ull;

// Passing an earlier result as `hash` continues it, so a text hashed in pieces gives the same
// value as the whole; a size of 0 returns `hash` unchanged.
std::uint64_t Fnv1a64(const char* data, std::size_t size, std::uint64_t hash = fnvStart) {
    for (std::size_t i = 0; i < size; ++i) {
        // The cast keeps bytes from 0x80 up from being sign-extended into the upper bits where
        // char is signed.
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Leading zeros keep the length at 16, so the digits exactly cover the placeholder in
// WriteCheckpointTo. The 17th character is the terminator.
std::string Hex(std::uint64_t hash) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

/// A field that cannot be used: the message names it.
[[noreturn]] void BadField(const std::string& field, const std::string& reason) {
    throw std::invalid_argument("\"" + field + "\" " + reason);
}

// The reference points into `object`, which must outlive it. The caller must have checked that
// `object` is a JSON object; the message names the bare key, not its path.
const json& Field(const json& object, const std::string& field) {
    const auto found = object.find(field);
    if (found == object.end()) BadField(field, "is missing");
    return *found;
}

/// A whole number from 0 to `maximum`: not a fraction, not negative, not a
/// float that happens to be large.
unsigned long long WholeNumber(const json& value, const std::string& field, unsigned long long maximum) {
    if (!value.is_number_unsigned() || value.get<unsigned long long>() > maximum)
        BadField(field, "must be a whole number from 0 to " + std::to_string(maximum) + ", not " + value.dump());
    return value.get<unsigned long long>();
}

// Accepts whole numbers as well as fractions, so 12 and 12.5 both pass.
double Seconds(const json& value, const std::string& field) {
    if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0)
        BadField(field, "must be a finite number of seconds, at least 0, not " + value.dump());
    return value.get<double>();
}

std::string Text(const json& value, const std::string& field) {
    if (!value.is_string()) BadField(field, "must be a string, not " + value.dump());
    return value.get<std::string>();
}

bool Flag(const json& value, const std::string& field) {
    if (!value.is_boolean()) BadField(field, "must be true or false, not " + value.dump());
    return value.get<bool>();
}

// The keys must stay in step with IdentityFromJson, which requires these four.
json IdentityToJson(const FileIdentity& file) {
    return {{"path", file.path}, {"absolute-path", file.absolutePath}, {"size", file.size}, {"fnv1a64", file.checksum}};
}

FileIdentity IdentityFromJson(const json& value, const std::string& field) {
    if (!value.is_object()) BadField(field, "must be an object");
    FileIdentity file;
    file.path = Text(Field(value, "path"), field + ".path");
    file.absolutePath = Text(Field(value, "absolute-path"), field + ".absolute-path");
    file.size = WholeNumber(Field(value, "size"), field + ".size", std::numeric_limits<std::int64_t>::max());
    file.checksum = Text(Field(value, "fnv1a64"), field + ".fnv1a64");
    // Only the form Hex writes is accepted; capital digits are refused, so checksums can be
    // compared as plain text.
    if (file.checksum.size() != 16 || file.checksum.find_first_not_of("0123456789abcdef") != std::string::npos)
        BadField(field + ".fnv1a64", "must be 16 hexadecimal digits");
    return file;
}

/// Writes at `out`, which has room for 32 bytes, `value` as the shortest
/// JSON text that reads back to the same bits, and returns its end. Throws
/// std::invalid_argument for a value JSON cannot hold.
char* WriteNumber(char* out, double value) {
    // The check comes first because to_chars would write "inf" or "nan", which are not JSON.
    if (!std::isfinite(value)) throw std::invalid_argument("a number that JSON cannot hold: " + std::to_string(value));
    return std::to_chars(out, out + 32, value).ptr;
}

void AppendNumber(std::string& out, double value) {
    char text[32];
    out.append(text, WriteNumber(text, value));
}

/// Writes an argument at `out` (room for 32 bytes): a number (a constant)
/// or "f<index>" or "r<index>".
char* WriteArgument(char* out, const Quorin::ArgumentDescription<double>& argument) {
    // Type 0 is a constant and goes out bare; 1 is a feature, and the remaining type a register,
    // both quoted. Type 2 with index 7 becomes "r7". ArgumentFromJson tells the kinds apart by the
    // quotes and the first letter.
    if (argument.type == 0) return WriteNumber(out, argument.value);
    *out++ = '"';
    *out++ = argument.type == 1 ? 'f' : 'r';
    // Ten bytes hold the largest 32-bit index, 4294967295.
    out = std::to_chars(out, out + 10, argument.index).ptr;
    *out++ = '"';
    return out;
}

/// `text` as a JSON string.
void AppendString(std::string& out, const std::string& text) {
    // One character that needs care hands the whole string to the JSON library. Plain printable
    // ASCII is copied between quotes, which spares a json object for each operation name.
    for (const char c : text)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            out += json(text).dump();
            return;
        }
    out += '"';
    out += text;
    out += '"';
}

/// An instruction as [destination, "operation", first, second, intron (0
/// or 1)].
void AppendInstruction(std::string& out, const Quorin::InstructionDescription<double>& instruction) {
    // The buffer holds the short parts only: at most two arguments of 32 bytes and a few marks at
    // a time. The operation's name has no such limit and goes straight to `out`. Destination 3,
    // "+", register 1, the constant 0.5 and no intron give [3,"+","r1",0.5,0].
    char text[96];
    char* end = text;
    *end++ = '[';
    end = std::to_chars(end, end + 10, instruction.destination).ptr;
    *end++ = ',';
    out.append(text, end);
    AppendString(out, instruction.operation);
    // The first part is already in `out`, so the buffer is used again from its start.
    end = text;
    *end++ = ',';
    end = WriteArgument(end, instruction.first);
    *end++ = ',';
    end = WriteArgument(end, instruction.second);
    std::memcpy(end, instruction.isIntron ? ",1]" : ",0]", 3);
    out.append(text, end + 3);
}

/// A program as [fitness, current (0 or 1), [instruction, ...]]: a
/// checkpoint holds every program of a generation, which in the older form
/// of an object per instruction took most of a run folder.
void AppendProgramHead(std::string& out, double fitness, bool current) {
    // Leaves two brackets open, the program's and its instruction list's; both AppendProgram
    // overloads close them with "]]".
    out += '[';
    AppendNumber(out, fitness);
    out += current ? ",1,[" : ",0,[";
}

void AppendProgram(std::string& out, const Quorin::ProgramDescription<double>& program) {
    AppendProgramHead(out, program.fitness, program.fitnessCurrent);
    for (std::size_t i = 0; i < program.instructions.size(); ++i) {
        if (i) out += ',';
        AppendInstruction(out, program.instructions[i]);
    }
    out += "]]";
}

/// What AppendProgram writes for DescribeProgram(program), described an
/// instruction at a time.
void AppendProgram(std::string& out, const Quorin::IProgram<double>& program) {
    AppendProgramHead(out, program.Fitness(), program.FitnessIsCurrent());
    bool first = true;
    // The visitor passes no index, so a flag decides where a comma goes.
    Quorin::VisitInstructionDescriptions(program, [&](const Quorin::InstructionDescription<double>& instruction) {
        if (!first) out += ',';
        first = false;
        AppendInstruction(out, instruction);
    });
    out += "]]";
}

// The reverse of WriteArgument: "f12" gives type 1 with index 12, and a bare number gives a
// constant.
Quorin::ArgumentDescription<double> ArgumentFromJson(const json& value, const std::string& field) {
    Quorin::ArgumentDescription<double> argument;
    if (value.is_number()) {
        argument.type = 0;
        argument.value = value.get<double>();
        if (!std::isfinite(argument.value)) BadField(field, "must be a finite constant");
        return argument;
    }
    // A value that is neither number nor string becomes an empty text here. Its text[0] is then
    // the terminating null character, so the test below refuses it like any other wrong text.
    const std::string text = value.is_string() ? value.get<std::string>() : std::string();
    const std::string digits = text.size() > 1 ? text.substr(1) : std::string();
    if ((text[0] != 'f' && text[0] != 'r') || digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        BadField(field, "must be a constant, \"f<feature>\" or \"r<register>\", not " + value.dump());
    argument.type = text[0] == 'f' ? 1 : 2;
    // At most nine digits got this far, so the number fits a 32-bit unsigned.
    argument.index = static_cast<unsigned>(std::stoul(digits));
    return argument;
}

// Stricter than a truth value: true, false and 1.0 are refused, as AppendProgramHead and
// AppendInstruction write plain 0 or 1.
bool ZeroOrOne(const json& value, const std::string& field) {
    if (!value.is_number_unsigned() || value.get<unsigned long long>() > 1)
        BadField(field, "must be 0 or 1, not " + value.dump());
    return value.get<unsigned long long>() == 1;
}

// Reads what AppendProgram writes. `field` is the path used in messages, and grows on the way
// down, as in programs[4][2][0][3]. The array's size is tested first because indexing a const
// array past its end is undefined.
Quorin::ProgramDescription<double> CompactProgramFromJson(const json& value, const std::string& field) {
    if (!value.is_array() || value.size() != 3) BadField(field, "must be [fitness, current, instructions]");
    Quorin::ProgramDescription<double> program;
    if (!value[0].is_number() || !std::isfinite(value[0].get<double>()))
        BadField(field + "[0]", "must be a finite fitness");
    program.fitness = value[0].get<double>();
    program.fitnessCurrent = ZeroOrOne(value[1], field + "[1]");
    const json& instructions = value[2];
    if (!instructions.is_array()) BadField(field + "[2]", "must be an array of instructions");
    program.instructions.reserve(instructions.size());
    for (std::size_t i = 0; i < instructions.size(); ++i) {
        const std::string where = field + "[2][" + std::to_string(i) + "]";
        const json& made = instructions[i];
        if (!made.is_array() || made.size() != 5)
            BadField(where, "must be [destination, operation, first, second, intron]");
        Quorin::InstructionDescription<double> instruction;
        // Only the width of the type is checked here, not the run's number of registers.
        instruction.destination =
            static_cast<unsigned>(WholeNumber(made[0], where + "[0]", std::numeric_limits<unsigned>::max()));
        instruction.operation = Text(made[1], where + "[1]");
        instruction.first = ArgumentFromJson(made[2], where + "[2]");
        instruction.second = ArgumentFromJson(made[3], where + "[3]");
        instruction.isIntron = ZeroOrOne(made[4], where + "[4]");
        program.instructions.push_back(instruction);
    }
    return program;
}

/// The number of raw draws no run of `s` makes more of by the end of
/// `generation`: per program and generation a tournament per parent, the
/// variation's positions, a cull to the maximum length and a new
/// instruction, with room to spare; the initial programs draw fewer.
unsigned long long MaxDraws(const EvolveSettings& s, unsigned generation) {
    // Worked in long double so that large settings cannot wrap around. A population of 100,
    // generation 9 and a maximum length of 32 give 100 * 10 * (64 + 256) = 320000.
    const long double bound = static_cast<long double>(s.population) * (static_cast<long double>(generation) + 1) *
                              (64.0L + 8.0L * s.maxLength);
    const long double most = static_cast<long double>(std::numeric_limits<unsigned long long>::max());
    // Converting a floating value beyond the integer's range is undefined, hence the cap.
    return bound >= most ? std::numeric_limits<unsigned long long>::max() : static_cast<unsigned long long>(bound);
}

/// The first `end` bytes of the statistics log `text` are its blocks
/// titled "initial", "1", ..., through `generation`, each whole.
bool HoldsBlocksThrough(const std::string& text, std::uintmax_t end, unsigned generation) {
    const std::string bar = "##############################";
    // Five line feeds: the first ends the block's last line, the other four are the empty lines.
    const std::string gap = "\n\n\n\n\n";  // a block ends in four empty lines
    if (end > text.size()) return false;
    unsigned long long blocks = 0;
    // Each round expects one title at `at`, then jumps to where the following block starts. For
    // generation 2 the titles must be "initial", "1" and "2", so three blocks are counted.
    for (std::size_t at = 0; at < end;) {
        const std::string title = bar + " " + (blocks == 0 ? "initial" : std::to_string(blocks)) + " " + bar + "\n";
        // The title has to fit within the first `end` bytes; one that is cut off by `end` does not
        // count.
        if (at + title.size() > end || text.compare(at, title.size(), title) != 0) return false;
        ++blocks;
        // The gap is searched together with the next bar, so empty lines inside a block do not end
        // it.
        const std::size_t next = text.find(gap + bar, at + title.size());
        // No further block starts at or before `end`. That is right only for the log's last block,
        // so `end` must be the end of the text, the gap must close it and the count must fit. The
        // subtraction cannot wrap, because a title longer than the gap has already matched.
        if (next == std::string::npos || next + gap.size() > end)
            return end == text.size() && text.compare(end - gap.size(), gap.size(), gap) == 0 &&
                   blocks == static_cast<unsigned long long>(generation) + 1;
        at = next + gap.size();
    }
    // Reached when `end` falls exactly on the start of a following block. The test for more than 0
    // refuses an empty stretch, and widening before adding 1 keeps the largest generation from
    // wrapping to 0.
    return end > 0 && blocks == static_cast<unsigned long long>(generation) + 1;
}

}  // namespace

// Reads the file in blocks of 64 KiB, so its size does not matter for memory. Size and checksum
// come from the same pass and so describe the same bytes.
FileIdentity IdentifyFile(const std::string& path) {
    FileIdentity file;
    file.path = path;
    std::error_code error;
    // The error code form does not throw for a path that cannot be resolved; opening the file
    // below reports such trouble. Dots in the path are folded as text, without following links.
    file.absolutePath = fs::absolute(path, error).lexically_normal().string();
    if (fs::is_directory(path, error)) throw std::runtime_error(path + ": is a folder, not a data file");
    int fd = -1;
    try {
        fd = OpenRegularFile(path, true);
    } catch (const UnsafeFileError& e) {
        throw std::runtime_error(std::string(e.what()) + "; data is read from regular files only");
    } catch (const std::runtime_error&) {
        throw std::runtime_error(path + ": cannot open the file: " + std::strerror(errno));
    }
    std::uint64_t hash = fnvStart;
    char buffer[1 << 16];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A signal that arrives before any data is no failure; the read is repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Saved first, because close may overwrite errno.
            const int reason = errno;
            ::close(fd);
            throw std::runtime_error(path + ": read error: " + std::strerror(reason));
        }
        if (got == 0) break;
        hash = Fnv1a64(buffer, static_cast<std::size_t>(got), hash);
        file.size += static_cast<std::uintmax_t>(got);
    }
    ::close(fd);
    file.checksum = Hex(hash);
    return file;
}

namespace {

/// Where a checkpoint's text goes: appended in pieces, and the checksum
/// written over its placeholder at the end.
class CheckpointOutput {
public:
    virtual ~CheckpointOutput() = default;
    virtual void Write(const std::string& piece) = 0;
    // `text` replaces as many bytes already written, `offset` bytes from the start, so the length
    // of the output stays the same.
    virtual void Overwrite(std::size_t offset, const std::string& text) = 0;
};

/// Writes the checkpoint `c` whose programs `count` and `append` give (as
/// `append(text, i)` appends program i) to `out` in pieces: the checksum,
/// which covers the whole text but itself and goes first, is filled in
/// once the rest is written.
template <class AppendProgramAt>
void WriteCheckpointTo(CheckpointOutput& out, const Checkpoint& c, std::size_t count, AppendProgramAt append) {
    // The order of the members matters: the version must come first and the programs last, because
    // the text is cut at both ends below.
    nlohmann::ordered_json head;
    head["quorin-checkpoint"] = checkpointVersion;
    head["tool-version"] = toolVersion;
    head["options"] = SettingsToJson(c.settings);
    head["checkpoint-interval"] = c.settings.checkpointInterval;
    head["checkpoint-seconds"] = c.settings.checkpointSeconds;
    head["generation"] = c.generation;
    head["draws"] = c.draws;
    head["statistics-bytes"] = c.statistics;
    head["elapsed-seconds"] = c.elapsedSeconds;
    head["finished"] = c.finished;
    head["solved"] = c.solved;
    head["training-data"] = IdentityToJson(c.training);
    // The key's presence is what records hasTest; ParseCheckpoint looks for it in the same way.
    if (c.hasTest) head["test-data"] = IdentityToJson(c.test);
    if (c.chosen) {
        // Written by AppendProgram and parsed back, so that the chosen program has the same
        // compact form as the others and CompactProgramFromJson can read both.
        std::string program;
        AppendProgram(program, c.chosen->program);
        head["validation-choice"] = {{"generation", c.chosen->generation},
                                     {"correct", c.chosen->correct},
                                     {"program", nlohmann::ordered_json::parse(program)}};
    }
    head["programs"] = nullptr;  // the last member: replaced by the programs' text
    std::string text = head.dump();
    // The quarter beyond a chunk leaves room for the program that carries the text over the limit,
    // usually without a reallocation.
    text.reserve(AtomicFile::chunk + AtomicFile::chunk / 4);
    const std::string placeholder = "null}";
    // The head ends in "programs":null} and loses its last five characters, so the array can be
    // opened in place of the null.
    text.resize(text.size() - placeholder.size());
    text += '[';

    // The hash covers the version member and then the pieces passed to emit. The checksum member
    // is written past emit and stays out, matching ParseCheckpoint, which removes it before
    // hashing.
    std::uint64_t hash = Fnv1a64(versionMember.data(), versionMember.size());
    // Hashes the piece, writes it and empties it for reuse. Pieces must pass through here in the
    // order of the text, as the hash depends on it.
    const auto emit = [&](std::string& piece) {
        hash = Fnv1a64(piece.data(), piece.size(), hash);
        out.Write(piece);
        piece.clear();
    };
    std::string start = versionMember;
    start += checksumMember + std::string(16, '0') + "\",";
    out.Write(start);
    // The version member has just gone out as part of `start`; left in the head it would appear
    // twice.
    text.erase(0, versionMember.size());
    for (std::size_t i = 0; i < count; ++i) {
        if (i) text += ',';
        append(text, i);
        // Memory stays near one chunk plus one program, however large the population is.
        if (text.size() >= AtomicFile::chunk) emit(text);
    }
    text += "]}\n";
    emit(text);
    // The digits start after 23 bytes of version member and 11 of checksum member, so they fill
    // bytes 34 to 49.
    out.Overwrite(versionMember.size() + checksumMember.size(), Hex(hash));
}

class TextOutput : public CheckpointOutput {
public:
    void Write(const std::string& piece) override { text += piece; }
    void Overwrite(std::size_t offset, const std::string& part) override { text.replace(offset, part.size(), part); }
    std::string text;
};

class FileOutput : public CheckpointOutput {
public:
    // Keeps a reference, so the AtomicFile must outlive this object. Completing the file after the
    // last write is left to the caller.
    explicit FileOutput(AtomicFile& destination) : file(destination) {}
    void Write(const std::string& piece) override { file.Write(piece); }
    void Overwrite(std::size_t offset, const std::string& part) override {
        file.Overwrite(offset, part.data(), part.size());
    }
    AtomicFile& file;
};

}  // namespace

// Takes the programs from `c` itself and holds the whole text in memory.
std::string CheckpointJson(const Checkpoint& c) {
    TextOutput out;
    WriteCheckpointTo(out, c, c.programs.size(),
                      [&c](std::string& text, std::size_t i) { AppendProgram(text, c.programs[i]); });
    return out.text;
}

// Takes the programs from the pointers, which must not be null, and ignores c.programs, so a
// running population need not be copied into descriptions first.
void WriteCheckpoint(AtomicFile& file, const Checkpoint& c, const std::vector<Quorin::IProgram<double>*>& programs) {
    FileOutput out(file);
    WriteCheckpointTo(out, c, programs.size(),
                      [&programs](std::string& text, std::size_t i) { AppendProgram(text, *programs[i]); });
}

Checkpoint ParseCheckpoint(const std::string& text, const std::string& fileName) {
    try {
        CheckJsonDepth(text);
        // Compares the exact opening bytes. The same version written with other spacing does not
        // match and is refused further down, since its checksum cannot be located.
        const bool compact = text.compare(0, versionMember.size(), versionMember) == 0;
        if (compact) {
            const std::size_t start = versionMember.size();
            const std::size_t length = checksumMember.size() + 16 + 2;
            // The length test must precede the last comparison, because compare throws when its
            // position lies beyond the text.
            if (text.compare(start, checksumMember.size(), checksumMember) != 0 || text.size() < start + length ||
                text.compare(start + length - 2, 2, "\",") != 0)
                BadField("fnv1a64", "is missing: the checkpoint is damaged or was edited");
            // Removes the 29 characters of the checksum member, 11 of name, 16 digits and 2 of
            // closing, which leaves just the bytes the writer hashed.
            std::string content = text;
            content.erase(start, length);
            if (text.compare(start + checksumMember.size(), 16, Hex(Fnv1a64(content.data(), content.size()))) != 0)
                BadField("fnv1a64", "does not match the content: the checkpoint is damaged or was edited");
        }
        const json in = json::parse(text);
        // The tests run from left to right: indexing a const object by a key it lacks is
        // undefined, so the key's presence comes first.
        if (!in.is_object() || !in.contains("quorin-checkpoint") ||
            (in["quorin-checkpoint"] != 1 && in["quorin-checkpoint"] != checkpointVersion))
            throw std::invalid_argument(
                "not a checkpoint of this tool (no \"quorin-checkpoint\": " + std::to_string(checkpointVersion) + ")");
        // Version 1 carries no checksum, elapsed time or finished state, and holds its programs as
        // objects.
        const bool older = in["quorin-checkpoint"] == 1;
        if (!older && !compact) BadField("fnv1a64", "is missing: the checkpoint is damaged or was edited");
        const unsigned most = std::numeric_limits<unsigned>::max();
        Checkpoint c;
        const json& options = Field(in, "options");
        if (!options.is_object()) BadField("options", "must be an object");
        c.settings = SettingsFromJson(options);
        c.settings.checkpointInterval =
            static_cast<unsigned>(WholeNumber(Field(in, "checkpoint-interval"), "checkpoint-interval", most));
        c.settings.checkpointSeconds = Seconds(Field(in, "checkpoint-seconds"), "checkpoint-seconds");
        // The settings must be read by now, as they limit the generation, and both together limit
        // the draws below. That bound also keeps a wrong count from starting an endless replay.
        c.generation =
            static_cast<unsigned>(WholeNumber(Field(in, "generation"), "generation", c.settings.generations));
        c.draws = WholeNumber(Field(in, "draws"), "draws", MaxDraws(c.settings, c.generation));
        c.statistics =
            WholeNumber(Field(in, "statistics-bytes"), "statistics-bytes", std::numeric_limits<std::int64_t>::max());
        if (!older) {
            c.elapsedSeconds = Seconds(Field(in, "elapsed-seconds"), "elapsed-seconds");
            c.finished = Flag(Field(in, "finished"), "finished");
            c.solved = Flag(Field(in, "solved"), "solved");
        }
        c.training = IdentityFromJson(Field(in, "training-data"), "training-data");
        c.hasTest = in.contains("test-data");
        if (c.hasTest) c.test = IdentityFromJson(in.at("test-data"), "test-data");
        // The choice must be there exactly when the run holds out validation cases; either
        // mismatch is refused.
        if (in.contains("validation-choice") != (c.settings.validation > 0))
            BadField("validation-choice", in.contains("validation-choice")
                                              ? "is there, but the run holds out no validation cases"
                                              : "is missing");
        if (in.contains("validation-choice")) {
            const json& chosen = in["validation-choice"];
            if (!chosen.is_object()) BadField("validation-choice", "must be an object");
            ValidationChoice choice;
            // Limited by the checkpoint's generation, since a choice cannot come from a later one.
            choice.generation = static_cast<unsigned>(
                WholeNumber(Field(chosen, "generation"), "validation-choice.generation", c.generation));
            choice.correct =
                static_cast<unsigned>(WholeNumber(Field(chosen, "correct"), "validation-choice.correct", most));
            choice.program = CompactProgramFromJson(Field(chosen, "program"), "validation-choice.program");
            const std::size_t length = choice.program.instructions.size();
            if (length == 0 || length > c.settings.maxLength)
                BadField("validation-choice.program", "must hold 1 to " + std::to_string(c.settings.maxLength) +
                                                          " instructions, not " + std::to_string(length));
            c.chosen = std::move(choice);
        }
        const json& programs = Field(in, "programs");
        // The count must equal the population, so a short or overlong list is refused before its
        // programs are read.
        if (!programs.is_array() || programs.size() != c.settings.population)
            BadField("programs", "must hold the run's " + std::to_string(c.settings.population) + " programs");
        c.programs.reserve(programs.size());
        for (std::size_t i = 0; i < programs.size(); ++i) {
            const std::string field = "programs[" + std::to_string(i) + "]";
            if (older) {
                try {
                    c.programs.push_back(ProgramFromJson(programs[i]));
                } catch (const std::invalid_argument& e) {
                    // ProgramFromJson does not know which program it reads, so the index is added
                    // here.
                    BadField(field, e.what());
                }
            } else {
                c.programs.push_back(CompactProgramFromJson(programs[i], field));
            }
            // Both forms pass this check; neither an empty program nor one above the run's maximum
            // length gets through.
            const std::size_t length = c.programs.back().instructions.size();
            if (length == 0 || length > c.settings.maxLength)
                BadField(field, "must hold 1 to " + std::to_string(c.settings.maxLength) + " instructions, not " +
                                    std::to_string(length));
        }
        return c;
    } catch (const std::exception& e) {
        throw ModelError(fileName + ": " + e.what());
    }
}

// `run` may name the folder or the file itself, and `folder` is set either way. A path "runs/a"
// that is a folder gives the checkpoint inside it; a bare file name gives the folder ".". A path
// that does not exist counts as a file, and the failure shows when it is read.
fs::path CheckpointFile(const std::string& run, fs::path& folder) {
    std::error_code error;
    fs::path file = run;
    if (fs::is_directory(file, error)) {
        folder = file;
        file /= checkpointFileName;
    } else {
        folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    }
    return file;
}

Checkpoint LoadCheckpoint(const fs::path& file) {
    std::string text;
    try {
        text = ReadRegularFile(file, false);
    } catch (const UnsafeFileError& e) {
        throw ModelError(e.what());
    } catch (const std::runtime_error&) {
        throw ModelError(file.string() + ": cannot open the checkpoint: " + std::strerror(errno));
    }
    return ParseCheckpoint(text, file.string());
}

// Also reports the run's folder through `folder`, which is set even when loading then throws.
Checkpoint LoadCheckpoint(const std::string& run, fs::path& folder) {
    return LoadCheckpoint(CheckpointFile(run, folder));
}

// Checks what ParseCheckpoint cannot know from the text alone: whether the programs suit this
// configuration and whether the log on disk reaches the saved generation.
void CheckCheckpointForRun(const Checkpoint& c, Quorin::Config<double>& config, const EvolveSettings& s,
                           const fs::path& statisticsLog, const std::string& fileName) {
    try {
        for (std::size_t i = 0; i < c.programs.size(); ++i) {
            const std::string field = "programs[" + std::to_string(i) + "]";
            try {
                // The program is built only to learn whether it can be, and is deleted at once. A
                // refusal arrives as a std::string, not as an exception class.
                delete Quorin::ReadProgram(c.programs[i], &config);
            } catch (const std::string& e) {
                BadField(field, "cannot run here: " + e.substr(e.find(" - ") + 3));
            }
            for (std::size_t k = 0; k < c.programs[i].instructions.size(); ++k) {
                const Quorin::OperationRow<double>* row =
                    Quorin::OperationTable<double>::OfSymbol(c.programs[i].instructions[k].operation);
                // A weight of 0 means the run's settings leave the operation out, so a program
                // that uses it does not belong to this run.
                if (OperationWeight(s, *row) <= 0)
                    BadField(field, "instruction " + std::to_string(k + 1) + ": the operation \"" + row->symbol +
                                        "\" is not in the run's instruction set");
            }
        }
        std::string log;
        try {
            log = ReadRegularFile(statisticsLog, false);
        } catch (const std::runtime_error& e) {
            BadField("statistics-bytes", std::string("cannot be checked: ") + e.what());
        }
        // A log longer than the saved count is fine, as the run may have gone on logging after the
        // checkpoint. A shorter one has lost lines and gets its own message.
        if (c.statistics > log.size())
            BadField("statistics-bytes", "is " + std::to_string(c.statistics) + ", beyond the " +
                                             std::to_string(log.size()) + " bytes of " + statisticsLog.string());
        if (!HoldsBlocksThrough(log, c.statistics, c.generation))
            BadField("statistics-bytes", "(" + std::to_string(c.statistics) +
                                             ") does not end the block of generation " + std::to_string(c.generation) +
                                             " in " + statisticsLog.string());
    } catch (const std::invalid_argument& e) {
        throw ModelError(fileName + ": " + e.what());
    }
}

// Returns 0 once the generator stands where it was after `draws` draws from `seed`, or the stop
// request if one came first; the generator is then only part of the way.
int ReplayDraws(unsigned seed, unsigned long long draws) {
    Quorin::Rand::Replay(seed, 0);
    // In steps, so that a request to stop is heard during a long replay.
    constexpr unsigned long long step = 1u << 20;
    for (unsigned long long done = 0; done < draws;) {
        if (StopRequest() != 0) return StopRequest();
        // Compares the remainder, not done + step, which could overflow near the largest count.
        // 2500000 draws are made in steps ending at 1048576, 2097152 and 2500000.
        const unsigned long long end = draws - done < step ? draws : done + step;
        // Relies on Int(1) taking exactly one raw draw; the value itself is dropped.
        for (; done < end; ++done) Quorin::Rand::Int(1);
    }
    return 0;
}

bool SummaryIsFinished(const fs::path& folder) {
    try {
        const std::string summary = ReadRegularFile(folder / "summary.txt", false);
        // The 11 characters are the length of the marker, so only the start of the text counts. A
        // summary that is missing or cannot be read counts as unfinished.
        return summary.compare(0, 11, "Unfinished:") != 0;
    } catch (const std::runtime_error&) {
        return false;
    }
}

}  // namespace QuorinTool

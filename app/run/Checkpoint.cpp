#include "run/Checkpoint.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "model/ModelFile.h"
#include "settings/SettingsJson.h"

namespace QuorinTool {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int checkpointVersion = 1;

json IdentityToJson(const FileIdentity& file) {
    return {{"path", file.path}, {"absolute-path", file.absolutePath}, {"size", file.size}, {"fnv1a64", file.checksum}};
}

FileIdentity IdentityFromJson(const json& value) {
    FileIdentity file;
    file.path = value.at("path").get<std::string>();
    file.absolutePath = value.at("absolute-path").get<std::string>();
    file.size = value.at("size").get<std::uintmax_t>();
    file.checksum = value.at("fnv1a64").get<std::string>();
    return file;
}

/// `value` in JSON text that reads back to the same bits (17 significant
/// digits always do). Throws std::invalid_argument for a value JSON cannot
/// hold.
void AppendNumber(std::string& out, double value) {
    if (!std::isfinite(value)) throw std::invalid_argument("a number that JSON cannot hold: " + std::to_string(value));
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    out += text;
}

void AppendArgument(std::string& out, const Quorin::ArgumentDescription<double>& argument) {
    switch (argument.type) {
        case 0:
            out += "{\"constant\":";
            AppendNumber(out, argument.value);
            break;
        case 1:
            out += "{\"feature\":" + std::to_string(argument.index);
            break;
        default:
            out += "{\"register\":" + std::to_string(argument.index);
            break;
    }
    out += '}';
}

/// The JSON that ProgramToJson makes, written directly: a checkpoint holds
/// every program of a generation, and building JSON values for each of
/// their instructions costs more than the generation itself.
void AppendProgram(std::string& out, const Quorin::ProgramDescription<double>& program) {
    out += "{\"fitness\":";
    AppendNumber(out, program.fitness);
    out += program.fitnessCurrent ? ",\"fitnessCurrent\":true" : ",\"fitnessCurrent\":false";
    out += ",\"instructions\":[";
    for (std::size_t i = 0; i < program.instructions.size(); ++i) {
        const Quorin::InstructionDescription<double>& instruction = program.instructions[i];
        out += i ? ",{\"destination\":" : "{\"destination\":";
        out += std::to_string(instruction.destination);
        out += ",\"first\":";
        AppendArgument(out, instruction.first);
        out += instruction.isIntron ? ",\"intron\":true" : ",\"intron\":false";
        out += ",\"operation\":";
        out += json(instruction.operation).dump();
        out += ",\"second\":";
        AppendArgument(out, instruction.second);
        out += '}';
    }
    out += "]}";
}

}  // namespace

FileIdentity IdentifyFile(const std::string& path) {
    FileIdentity file;
    file.path = path;
    std::error_code error;
    file.absolutePath = fs::absolute(path, error).lexically_normal().string();
    if (fs::is_directory(path, error)) throw std::runtime_error(path + ": is a folder, not a data file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot open the file: " + std::strerror(errno));
    std::uint64_t hash = 0xcbf29ce484222325ull;
    char buffer[1 << 16];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        const std::streamsize got = in.gcount();
        for (std::streamsize i = 0; i < got; ++i) {
            hash ^= static_cast<unsigned char>(buffer[i]);
            hash *= 0x100000001b3ull;
        }
        file.size += static_cast<std::uintmax_t>(got);
        if (!in) break;
    }
    if (in.bad()) throw std::runtime_error(path + ": read error: " + std::strerror(errno));
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    file.checksum = text;
    return file;
}

std::string CheckpointJson(const Checkpoint& c) {
    nlohmann::ordered_json out;
    out["quorin-checkpoint"] = checkpointVersion;
    out["tool-version"] = toolVersion;
    out["options"] = SettingsToJson(c.settings);
    out["checkpoint-interval"] = c.settings.checkpointInterval;
    out["checkpoint-seconds"] = c.settings.checkpointSeconds;
    out["generation"] = c.generation;
    out["draws"] = c.draws;
    out["statistics-bytes"] = c.statistics;
    out["training-data"] = IdentityToJson(c.training);
    if (c.hasTest) out["test-data"] = IdentityToJson(c.test);
    if (c.chosen) {
        std::string program;
        AppendProgram(program, c.chosen->program);
        out["validation-choice"] = {{"generation", c.chosen->generation},
                                    {"correct", c.chosen->correct},
                                    {"program", nlohmann::ordered_json::parse(program)}};
    }
    out["programs"] = nullptr;  // the last member: replaced by the programs' text
    std::string text = out.dump();
    const std::string placeholder = "null}";
    text.resize(text.size() - placeholder.size());
    text += '[';
    for (std::size_t i = 0; i < c.programs.size(); ++i) {
        if (i) text += ',';
        AppendProgram(text, c.programs[i]);
    }
    return text + "]}\n";
}

Checkpoint ParseCheckpoint(const std::string& text, const std::string& fileName) {
    try {
        const json in = json::parse(text);
        if (!in.is_object() || in.value("quorin-checkpoint", 0) != checkpointVersion)
            throw std::invalid_argument(
                "not a checkpoint of this tool (no \"quorin-checkpoint\": " + std::to_string(checkpointVersion) + ")");
        Checkpoint c;
        c.settings = SettingsFromJson(in.at("options"));
        c.settings.checkpointInterval = in.at("checkpoint-interval").get<unsigned>();
        c.settings.checkpointSeconds = in.at("checkpoint-seconds").get<double>();
        c.generation = in.at("generation").get<unsigned>();
        c.draws = in.at("draws").get<unsigned long long>();
        c.statistics = in.at("statistics-bytes").get<std::uintmax_t>();
        c.training = IdentityFromJson(in.at("training-data"));
        c.hasTest = in.contains("test-data");
        if (c.hasTest) c.test = IdentityFromJson(in.at("test-data"));
        if (in.contains("validation-choice") != (c.settings.validation > 0))
            throw std::invalid_argument("the validation choice does not match the run's options");
        if (in.contains("validation-choice")) {
            const json& chosen = in.at("validation-choice");
            ValidationChoice choice;
            choice.generation = chosen.at("generation").get<unsigned>();
            choice.correct = chosen.at("correct").get<unsigned>();
            if (choice.generation > c.generation)
                throw std::invalid_argument("the validation choice is of generation " +
                                            std::to_string(choice.generation) + ", after the checkpoint's");
            try {
                choice.program = ProgramFromJson(chosen.at("program"));
            } catch (const std::exception& e) {
                throw std::invalid_argument(std::string("the validation choice's program: ") + e.what());
            }
            c.chosen = std::move(choice);
        }
        const json& programs = in.at("programs");
        if (!programs.is_array() || programs.empty()) throw std::invalid_argument("no programs");
        for (std::size_t i = 0; i < programs.size(); ++i) {
            try {
                c.programs.push_back(ProgramFromJson(programs[i]));
            } catch (const std::exception& e) {
                throw std::invalid_argument("program " + std::to_string(i) + ": " + e.what());
            }
        }
        return c;
    } catch (const std::exception& e) {
        throw ModelError(fileName + ": " + e.what());
    }
}

Checkpoint LoadCheckpoint(const std::string& run, fs::path& folder) {
    std::error_code error;
    fs::path file = run;
    if (fs::is_directory(file, error)) {
        folder = file;
        file /= checkpointFileName;
    } else {
        folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        const int reason = errno;
        throw ModelError(file.string() + ": cannot open the checkpoint: " + std::strerror(reason));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw ModelError(file.string() + ": read error");
    return ParseCheckpoint(text.str(), file.string());
}

}  // namespace QuorinTool

#include "viewer/log_report.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <utility>

#include "viewer/log_line.h"
#include "viewer/message_model.h"

namespace {

constexpr size_t kTopCount = 10;

// Calls `take` with each line of each file; false (and the file named on `err`) when one
// cannot be read.
template <typename Take>
bool ReadFiles(const std::vector<std::string>& files, FILE* err, Take take) {
    for (const std::string& name : files) {
        std::ifstream in(name, std::ios::binary);
        if (!in) {
            std::fprintf(err, "tarnic: cannot read %s: %s\n", name.c_str(), std::strerror(errno));
            return false;
        }
        std::string line;
        while (std::getline(in, line)) {
            take(line);
        }
    }
    return true;
}

using Counts = std::map<std::string, size_t>;

void PrintTop(FILE* out, const char* title, const Counts& counts, size_t limit) {
    std::fprintf(out, "\n%s\n", title);
    if (counts.empty()) {
        std::fprintf(out, "  none\n");
        return;
    }
    std::vector<std::pair<std::string, size_t>> sorted(counts.begin(), counts.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (sorted.size() > limit) {
        sorted.resize(limit);
    }
    for (const auto& [name, count] : sorted) {
        std::fprintf(out, "  %7zu  %s\n", count, name.c_str());
    }
}

std::string ShownAddress(const std::string& address) {
    return address.empty() ? std::string("<>") : address;
}

bool ParseDay(const std::string& day, int* year, int* month, int* dayOfMonth) {
    if (day.size() != 10 || day[4] != '-' || day[7] != '-') {
        return false;
    }
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (day[i] < '0' || day[i] > '9') {
            return false;
        }
    }
    *year = std::stoi(day.substr(0, 4));
    *month = std::stoi(day.substr(5, 2));
    *dayOfMonth = std::stoi(day.substr(8, 2));
    return *month >= 1 && *month <= 12 && *dayOfMonth >= 1 && *dayOfMonth <= 31;
}

}  // namespace

int TraceCommand(const std::string& wanted, const std::vector<std::string>& files, FILE* out,
                 FILE* err) {
    MessageModel model;
    if (!ReadFiles(files, err, [&model](const std::string& line) { model.AddText(line); })) {
        return 2;
    }
    std::vector<size_t> lines = model.LinesFor(wanted);
    if (lines.empty()) {
        std::fprintf(err, "tarnic: no lines for %s\n", wanted.c_str());
        return 1;
    }
    for (size_t index : lines) {
        std::fprintf(out, "%s\n", model.Line(index).raw.c_str());
    }
    return 0;
}

int SummaryCommand(const std::string& day, const std::vector<std::string>& files, FILE* out,
                   FILE* err) {
    int year = 0;
    int month = 0;
    int dayOfMonth = 0;
    if (!day.empty() && !ParseDay(day, &year, &month, &dayOfMonth)) {
        std::fprintf(err, "tarnic: --day needs a date as YYYY-MM-DD: %s\n", day.c_str());
        return 2;
    }
    static const char* const kEvents[] = {"received", "delivered", "sent",    "deferred",
                                          "bounced",  "failed",    "rejected"};
    Counts events;
    Counts rejected;
    Counts loginFailures;
    Counts senders;
    Counts recipients;
    size_t lineCount = 0;
    bool read = ReadFiles(files, err, [&](const std::string& text) {
        LogLine line;
        if (!ParseLogLine(text, &line)) {
            return;
        }
        if (!day.empty() && (line.month != month || line.day != dayOfMonth ||
                             (line.year != 0 && line.year != year))) {
            return;
        }
        ++lineCount;
        if (line.event == "accepted" && IsMessageId(line.id)) {
            ++events["received"];
            ++senders[ShownAddress(line.Address("from"))];
        } else if (line.event == "reject") {
            ++events["rejected"];
            ++rejected[line.note.empty() ? std::string("(no reply text)") : line.note];
        } else if (line.event == "login") {
            const std::string* status = line.Get("status");
            if (status != nullptr && *status == "failed") {
                const std::string* client = line.Get("client");
                ++loginFailures[client != nullptr ? *client : std::string("unknown")];
            }
        } else if (line.Has("to") && line.Has("status") && IsMessageId(line.id)) {
            const std::string& status = *line.Get("status");
            if (status == "delivered" || status == "sent") {
                ++recipients[ShownAddress(line.Address("to"))];
            }
            if (status != "queued") {
                ++events[status];
            }
        }
    });
    if (!read) {
        return 2;
    }
    std::fprintf(out, "tarnic summary for %s (%zu lines)\n\nMessages\n",
                 day.empty() ? "every day" : day.c_str(), lineCount);
    for (const char* name : kEvents) {
        auto found = events.find(name);
        std::fprintf(out, "  %-10s %7zu\n", name,
                     found == events.end() ? size_t{0} : found->second);
    }
    PrintTop(out, "Rejected by reason", rejected, static_cast<size_t>(-1));
    PrintTop(out, "Login failures by client", loginFailures, static_cast<size_t>(-1));
    PrintTop(out, "Top senders", senders, kTopCount);
    PrintTop(out, "Top recipients", recipients, kTopCount);
    return 0;
}

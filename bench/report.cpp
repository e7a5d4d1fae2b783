/*
 * Turns each result into a JSON line and a CSV row, and formats the text tables. Scenarios hand a
 * finished Result to Reporter::Add, which keeps a copy, counts failures and writes to the outputs
 * that are open. With JSON on, the constructor keeps the original stdout in a private stream and
 * points descriptor 1 at stderr, so ordinary prints cannot mix with the JSON; the destructor
 * undoes this. A value that is not finite counts as absent: null in JSON, an empty CSV field, "-"
 * in a table.
 */
#include "report.h"

#include <unistd.h>

#include <cinttypes>

namespace {

std::string JsonString(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string JsonNumber(double v) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(v)) return "null";
    char buf[32];
    // Six significant digits: 1234567 becomes 1.23457e+06. Byte counts go through std::to_string
    // in ToJson to stay exact.
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

}  // namespace

double Result::Extra(const std::string &key) const {
    for (const auto &kv : extra) {
        if (kv.first == key) return kv.second;
    }
    return kNone;
}

// Replaces the value in place when the key exists, so ToJson does not emit an extra twice; new
// keys keep their order of insertion.
void Result::Set(const std::string &key, double value) {
    for (auto &kv : extra) {
        if (kv.first == key) {
            kv.second = value;
            return;
        }
    }
    extra.emplace_back(key, value);
}

std::string ToJson(const Result &r) {
    std::string j = "{";
    auto add = [&j](const std::string &key, const std::string &value) {
        // Only the opening brace is there before the first member, so a longer string needs a
        // comma.
        if (j.size() > 1) j += ",";
        j += JsonString(key) + ":" + value;
    };
    add("scenario", JsonString(r.scenario));
    add("impl", JsonString(r.impl));
    add("mode", r.mode < 0 ? "null" : std::to_string(r.mode));
    add("loss", JsonNumber(r.loss));
    add("dup", JsonNumber(r.dup));
    add("reorder", JsonNumber(r.reorder));
    add("delay_ms", std::to_string(r.delay_ms));
    add("jitter_ms", std::to_string(r.jitter_ms));
    add("bandwidth_Bps", std::to_string(r.bandwidth_Bps));
    add("channels", std::to_string(r.channels));
    add("bytes", std::to_string(r.bytes));
    add("seconds", JsonNumber(r.seconds));
    add("goodput_MBps", JsonNumber(r.goodput_MBps));
    if (r.impl == "zorv") {
        add("ceiling_MBps", JsonNumber(r.ceiling_MBps));
        // Goodput 40 under a ceiling of 50 gives 0.8. A ceiling of 0 or NaN makes the quotient
        // non-finite, which is written as null.
        add("ceiling_fraction", JsonNumber(r.goodput_MBps / r.ceiling_MBps));
        add("avg_nRate", JsonNumber(r.avg_nRate));
    }
    add("cpu_s", JsonNumber(r.cpu_s));
    add("cpu_s_per_MB", JsonNumber(r.cpu_s_per_MB));
    add("peak_rss_MB", JsonNumber(r.peak_rss_MB));
    add("retransmissions", JsonNumber(r.retransmissions));
    add("datagrams", JsonNumber(r.datagrams));
    for (const auto &kv : r.extra) add(kv.first, JsonNumber(kv.second));
    add("ok", r.ok ? "true" : "false");
    if (!r.note.empty()) add("note", JsonString(r.note));
    return j + "}";
}

Reporter::Reporter(bool json, const std::string &csvPath) {
    if (json) {
        // Text still buffered must leave through the real stdout before descriptor 1 changes its
        // target.
        std::fflush(stdout);
        const int kept = dup(STDOUT_FILENO);
        std::FILE *own = kept >= 0 ? fdopen(kept, "w") : nullptr;
        if (own == nullptr && kept >= 0) close(kept);
        // The duplicate has to exist before this call, which closes the old descriptor 1. If
        // redirection fails, fclose also closes the duplicate.
        if (own != nullptr && dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            std::fclose(own);
            own = nullptr;
        }
        // Without a descriptor to spare, JSON shares stdout as it used to.
        json_ = own != nullptr ? own : stdout;
    }
    if (csvPath.empty()) return;
    csv_ = std::fopen(csvPath.c_str(), "w");
    // A CSV file that cannot be opened costs only the CSV: the run goes on with the other outputs.
    if (csv_ == nullptr) {
        std::fprintf(stderr, "zorv-bench: cannot write %s\n", csvPath.c_str());
        return;
    }
    std::fputs(
        "scenario,impl,mode,loss,delay_ms,jitter_ms,channels,bytes,seconds,goodput_MBps,"
        "ceiling_MBps,cpu_s_per_MB,peak_rss_MB,retransmissions,ok\n",
        csv_);
}

Reporter::~Reporter() {
    if (csv_ != nullptr) std::fclose(csv_);
    if (json_ != nullptr && json_ != stdout) {
        // Give stdout back, for what the process writes after the results.
        std::fflush(stdout);
        // Done while json_ is still open, because its descriptor is the only one kept here for the
        // original stdout.
        dup2(fileno(json_), STDOUT_FILENO);
        std::fclose(json_);
    }
}

void Reporter::Add(const Result &r) {
    all_.push_back(r);
    if (!r.ok) ++failures_;
    if (json_ != nullptr) {
        std::fprintf(json_, "%s\n", ToJson(r).c_str());
        // Flushed per result, so a crash in a later scenario does not lose what was already
        // reported.
        std::fflush(json_);
    }
    if (csv_ != nullptr) {
        // Fmt would give "-" for a missing value; the CSV leaves the field empty so that the
        // column stays numeric.
        auto num = [](double v) { return std::isfinite(v) ? Fmt(v, 6) : std::string(""); };
        std::fprintf(csv_, "%s,%s,%d,%s,%u,%u,%d,%" PRIu64 ",%s,%s,%s,%s,%s,%s,%d\n",
                     r.scenario.c_str(), r.impl.c_str(), r.mode, num(r.loss).c_str(), r.delay_ms,
                     r.jitter_ms, r.channels, r.bytes, num(r.seconds).c_str(),
                     num(r.goodput_MBps).c_str(), num(r.ceiling_MBps).c_str(),
                     num(r.cpu_s_per_MB).c_str(), num(r.peak_rss_MB).c_str(),
                     num(r.retransmissions).c_str(), r.ok ? 1 : 0);
        std::fflush(csv_);
    }
}

void ReportTarget(Reporter &rep, const std::string &name, const std::string &what, bool met,
                  const std::string &detail) {
    std::fprintf(rep.text(), "  target: %s: %s (%s)\n", what.c_str(), met ? "met" : "NOT met",
                 detail.c_str());
    Result r;
    r.scenario = "target";
    r.impl = "zorv";
    // The verdict is recorded as 1 or 0 in "met". ok keeps its default here, so a missed target is
    // not turned into a failure by this function.
    r.Set("met", met ? 1 : 0);
    r.note = name + ": " + detail;
    rep.Add(r);
}

Table::Table(std::FILE *out, std::vector<std::pair<std::string, int>> columns)
    : out_(out), columns_(std::move(columns)) {
    std::string head;
    for (const auto &c : columns_) {
        char cell[64];
        // The width pads on the left but does not cut, so a longer name pushes the rest of the
        // line to the right.
        std::snprintf(cell, sizeof cell, "%*s ", c.second, c.first.c_str());
        head += cell;
    }
    std::fprintf(out_, "%s\n", head.c_str());
    Rule();
}

void Table::Rule() {
    size_t width = 0;
    // The extra 1 is the blank after each cell: columns of 10 and 8 get a rule of 20 dashes.
    for (const auto &c : columns_) width += static_cast<size_t>(c.second) + 1;
    std::fprintf(out_, "%s\n", std::string(width, '-').c_str());
}

void Table::Row(const std::vector<std::string> &cells) {
    std::string line;
    // The columns set the count: missing cells print as blanks and surplus ones are ignored.
    for (size_t i = 0; i < columns_.size(); ++i) {
        char cell[96];
        std::snprintf(cell, sizeof cell, "%*s ", columns_[i].second,
                      i < cells.size() ? cells[i].c_str() : "");
        line += cell;
    }
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

std::string Fmt(double v, int decimals) {
    if (!std::isfinite(v)) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string FmtPct(double fraction) {
    if (!std::isfinite(fraction)) return "-";
    char buf[32];
    // The argument is a fraction: 0.123 prints as 12.3%.
    std::snprintf(buf, sizeof buf, "%.1f%%", fraction * 100);
    return buf;
}

std::string Ratio(double a, double b) {
    // Tested before dividing, so a missing measurement or a zero base shows as "-"; 3 against 2
    // gives 1.50x.
    if (!std::isfinite(a) || !std::isfinite(b) || b == 0) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2fx", a / b);
    return buf;
}

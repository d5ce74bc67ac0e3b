// Shared pieces of the side-by-side benchmark programs: clocks, a compact
// latency histogram, per-thread histograms, process CPU time and a plain
// text table.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bench {

inline int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// User plus system CPU seconds of the whole process (all threads).
inline double processCpuSeconds() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

inline long peakRssKiB() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Log-linear histogram of non-negative values (nanoseconds, usually): exact
// below 64, then 32 buckets per power of two (about 3 % resolution).
class Histogram {
public:
    void add(uint64_t v) {
        ++m_buckets[index(v)];
        ++m_count;
        if (v > m_max)
            m_max = v;
    }
    void merge(const Histogram& o) {
        for (size_t i = 0; i < kBuckets; ++i)
            m_buckets[i] += o.m_buckets[i];
        m_count += o.m_count;
        m_max = std::max(m_max, o.m_max);
    }
    uint64_t count() const { return m_count; }
    uint64_t max() const { return m_max; }
    // Value at quantile q (0..1); 0 when empty.
    uint64_t quantile(double q) const {
        if (m_count == 0)
            return 0;
        return atRank(static_cast<uint64_t>(q * static_cast<double>(m_count - 1)) + 1);
    }
    // The rank-th smallest value (1-based).
    uint64_t atRank(uint64_t rank) const {
        uint64_t seen = 0;
        for (size_t i = 0; i < kBuckets; ++i) {
            seen += m_buckets[i];
            if (seen >= rank)
                return std::min(value(i), m_max);
        }
        return m_max;
    }

private:
    static constexpr size_t kBuckets = 64 + 58 * 32;
    static size_t index(uint64_t v) {
        if (v < 64)
            return static_cast<size_t>(v);
        int e = 63 - __builtin_clzll(v);
        uint64_t m = (v >> (e - 5)) - 32;
        return 64 + static_cast<size_t>(e - 6) * 32 + static_cast<size_t>(m);
    }
    static uint64_t value(size_t i) {
        if (i < 64)
            return i;
        int e = static_cast<int>((i - 64) / 32) + 6;
        uint64_t m = (i - 64) % 32;
        uint64_t width = uint64_t{1} << (e - 5);
        return ((32 + m) << (e - 5)) + width / 2;
    }

    uint64_t m_buckets[kBuckets] = {};
    uint64_t m_count = 0;
    uint64_t m_max = 0;
};

// Signed values as two histograms of magnitudes.
class SignedHistogram {
public:
    void add(int64_t v) {
        if (v < 0)
            m_neg.add(static_cast<uint64_t>(-v));
        else
            m_pos.add(static_cast<uint64_t>(v));
    }
    void merge(const SignedHistogram& o) {
        m_neg.merge(o.m_neg);
        m_pos.merge(o.m_pos);
    }
    uint64_t count() const { return m_neg.count() + m_pos.count(); }
    int64_t quantile(double q) const {
        const uint64_t n = count();
        if (n == 0)
            return 0;
        const uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(n - 1)) + 1;
        const uint64_t neg = m_neg.count();
        if (rank <= neg)
            return -static_cast<int64_t>(m_neg.atRank(neg - rank + 1));
        return static_cast<int64_t>(m_pos.atRank(rank - neg));
    }

private:
    Histogram m_neg, m_pos;
};

// One histogram per recording thread, so callbacks on several workers record
// without sharing a cache line; merged once at the end. reset() between runs.
template <class H>
class ThreadHistogramsOf {
public:
    H& local() {
        // The last few instances this thread recorded into.
        struct Entry {
            uint64_t generation = 0;
            H* h = nullptr;
        };
        thread_local Entry cache[4];
        thread_local unsigned next = 0;
        const uint64_t gen = m_generation.load(std::memory_order_relaxed);
        for (Entry& e : cache)
            if (e.generation == gen)
                return *e.h;
        std::lock_guard<std::mutex> l(m_lock);
        m_all.push_back(std::make_unique<H>());
        Entry& e = cache[next++ % 4];
        e.generation = gen;
        e.h = m_all.back().get();
        return *e.h;
    }
    H merged() {
        std::lock_guard<std::mutex> l(m_lock);
        H h;
        for (auto& p : m_all)
            h.merge(*p);
        return h;
    }
    // Only while no thread records.
    void reset() {
        std::lock_guard<std::mutex> l(m_lock);
        m_all.clear();
        m_generation = nextGeneration();
    }

private:
    std::mutex m_lock;
    // Process-wide unique, so a thread never mistakes a histogram of an
    // earlier run or instance for its own.
    static uint64_t nextGeneration() {
        static std::atomic<uint64_t> g{0};
        return ++g;
    }

    std::vector<std::unique_ptr<H>> m_all;
    std::atomic<uint64_t> m_generation{nextGeneration()};
};

using ThreadHistograms = ThreadHistogramsOf<Histogram>;
using ThreadSignedHistograms = ThreadHistogramsOf<SignedHistogram>;

inline std::string fmt(const char* format, double v) {
    char b[64];
    snprintf(b, sizeof b, format, v);
    return b;
}

// "1.23" for a / b, "-" when either side is missing.
inline std::string ratio(double a, double b) {
    if (!(a > 0) || !(b > 0))
        return "-";
    return fmt("%.2f", a / b);
}

inline std::string si(double v) {
    if (v >= 1e6)
        return fmt("%.2fM", v / 1e6);
    if (v >= 1e3)
        return fmt("%.1fk", v / 1e3);
    return fmt("%.0f", v);
}

inline double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Left-aligned first column, right-aligned others.
class Table {
public:
    explicit Table(std::vector<std::string> header) { m_rows.push_back(std::move(header)); }
    void row(std::vector<std::string> r) { m_rows.push_back(std::move(r)); }
    void print(FILE* out = stdout) const {
        std::vector<size_t> w;
        for (auto& r : m_rows)
            for (size_t i = 0; i < r.size(); ++i) {
                if (w.size() <= i)
                    w.push_back(0);
                w[i] = std::max(w[i], r[i].size());
            }
        for (size_t k = 0; k < m_rows.size(); ++k) {
            auto& r = m_rows[k];
            for (size_t i = 0; i < r.size(); ++i)
                fprintf(out, i == 0 ? "%-*s" : "  %*s", static_cast<int>(w[i]), r[i].c_str());
            fprintf(out, "\n");
            if (k == 0) {
                size_t total = 0;
                for (size_t x : w)
                    total += x + 2;
                fprintf(out, "%s\n", std::string(total - 2, '-').c_str());
            }
        }
        fflush(out);
    }

private:
    std::vector<std::vector<std::string>> m_rows;
};

// Value of "--name=V" or "--name V" in argv, or `def`.
inline std::string option(int argc, char** argv, const char* name, const std::string& def) {
    size_t n = strlen(name);
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], name, n) == 0) {
            if (argv[i][n] == '=')
                return argv[i] + n + 1;
            if (argv[i][n] == '\0' && i + 1 < argc)
                return argv[i + 1];
        }
    }
    return def;
}

inline bool flag(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], name) == 0)
            return true;
    return false;
}

// True (after printing `usage`) when argv asks for help, so that a program
// asked what it takes does not run its whole benchmark instead.
inline bool helpAsked(int argc, char** argv, const char* usage) {
    if (!flag(argc, argv, "--help") && !flag(argc, argv, "-h"))
        return false;
    fputs(usage, stdout);
    return true;
}

} // namespace bench

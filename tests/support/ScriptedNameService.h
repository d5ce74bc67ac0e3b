/*
 * Stands in for the system resolver through a table of two functions, one that looks a name up and
 * one that frees its answers. A lookup runs on the caller's thread: it records the call, waits if
 * the name starts with "stall", then copies the scripted answers and builds an addrinfo list from
 * them. All state is static and guarded by one mutex, so tests in a process share it and call
 * Reset to start afresh.
 */
#pragma once

#include "Socket/Addr/CGetHostByName.h"

#include <Darazad/Ostra/Thread.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace QuorixTest {

// A name service under the test's control: answers from a script, names
// beginning with "stall" held until released, every call's hints and
// thread name recorded.
class ScriptedNameService {
public:
    struct Answer {
        int af;
        const char* text;
    };

    static void Script(const std::string& name, std::vector<Answer> answers) {
        std::lock_guard<std::mutex> l(s_mutex);
        s_script[name] = std::move(answers);
    }
    // Stays in force until Reset: later "stall" names pass straight through.
    static void Release() {
        std::lock_guard<std::mutex> l(s_mutex);
        s_stalled = false;
        s_cv.notify_all();
    }
    // Waits for exactly `n` held lookups, so 0 waits for them all to leave; false after 20 s.
    static bool WaitInFlight(int n) {
        std::unique_lock<std::mutex> l(s_mutex);
        return s_cv.wait_for(l, std::chrono::seconds(20), [&] { return s_in_flight == n; });
    }
    static int Calls() {
        std::lock_guard<std::mutex> l(s_mutex);
        return s_calls;
    }
    static addrinfo LastHints() {
        std::lock_guard<std::mutex> l(s_mutex);
        return s_hints;
    }
    static std::string LastThread() {
        std::lock_guard<std::mutex> l(s_mutex);
        return s_thread;
    }
    // Leaves s_in_flight alone, since each held lookup takes its own count back. After Release,
    // use WaitInFlight(0) first: a lookup that wakes after s_stalled is true again goes on
    // waiting.
    static void Reset() {
        std::lock_guard<std::mutex> l(s_mutex);
        s_script.clear();
        s_stalled = true;
        s_calls = 0;
        s_thread.clear();
    }

    static const Darazad::Quorix::CGetHostByName::NameService* Service() {
        static const Darazad::Quorix::CGetHostByName::NameService service = {&lookup, &release};
        return &service;
    }

private:
    // `ai` must stay first: release casts the addrinfo pointer back to its Node. `sa` is the
    // larger address type, so it holds IPv4 too.
    struct Node {
        addrinfo ai;
        sockaddr_in6 sa;
    };

    static int lookup(const char* name, const addrinfo* hints, addrinfo** answers) {
        std::vector<Answer> script;
        {
            std::unique_lock<std::mutex> l(s_mutex);
            ++s_calls;
            s_hints = *hints;
            Darazad::Ostra::CThreadManager::instance().getThreadNameByID(Darazad::Ostra::CThread::getCurrentThreadID(),
                                                                         s_thread);
            if (strncmp(name, "stall", 5) == 0) {
                ++s_in_flight;
                s_cv.notify_all();
                s_cv.wait(l, [] { return !s_stalled; });
                --s_in_flight;
                s_cv.notify_all();
            }
            // Looked up after the wait, so a Script call made while the name is held still decides
            // its answer.
            auto it = s_script.find(name);
            if (it == s_script.end())
                return EAI_NONAME;
            script = it->second;
        }
        // `tail` points at the link to fill next, which keeps script order; an empty script gives
        // success with a null list.
        addrinfo* head = nullptr;
        addrinfo** tail = &head;
        for (const Answer& a : script) {
            Node* n = new Node();
            n->ai.ai_family = a.af;
            n->ai.ai_socktype = SOCK_STREAM;
            n->ai.ai_addr = reinterpret_cast<sockaddr*>(&n->sa);
            if (a.af == AF_INET) {
                sockaddr_in sa = {};
                sa.sin_family = AF_INET;
                inet_pton(AF_INET, a.text, &sa.sin_addr);
                memcpy(&n->sa, &sa, sizeof sa);
                n->ai.ai_addrlen = sizeof sa;
            } else {
                n->sa.sin6_family = static_cast<sa_family_t>(a.af);
                inet_pton(AF_INET6, a.text, &n->sa.sin6_addr);
                n->ai.ai_addrlen = sizeof n->sa;
            }
            *tail = &n->ai;
            tail = &n->ai.ai_next;
        }
        *answers = head;
        return 0;
    }

    static void release(addrinfo* answers) {
        while (answers != nullptr) {
            addrinfo* next = answers->ai_next;
            delete reinterpret_cast<Node*>(answers);
            answers = next;
        }
    }

    static inline std::mutex s_mutex;
    // Serves both held lookups and WaitInFlight, hence notify_all throughout.
    static inline std::condition_variable s_cv;
    static inline std::map<std::string, std::vector<Answer>> s_script;
    static inline bool s_stalled = true;
    static inline int s_in_flight = 0;
    static inline int s_calls = 0;
    static inline addrinfo s_hints;
    static inline std::string s_thread;
};

} // namespace QuorixTest

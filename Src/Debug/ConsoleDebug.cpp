#include "Debug/ConsoleDebug.h"

#include "Core/CDebugControl.h"
#include "Core/EventText.h"
#include "Core/ReactorHooks.h"

#include "QuorixBuildInfo.h"

#include <Quorix/CNetThread.h>
#include <Quorix/Types.h>

#include <Darazad/Component/Console.h>
#include <Darazad/Ostra/Error.h>
#include <Darazad/Ostra/Log.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace Darazad {
namespace Quorix {

namespace {

// Set by the first registration attempt and not cleared afterwards, even when the console refuses
// the command.
std::atomic<bool> g_registered{false};
// Held for the whole of InitConsoleDebug, so two threads cannot both create a console component.
Ostra::CMutex g_register_lock;
// Null until set-up succeeds; non-null tells later calls that there is nothing left to do.
Component::IConsole* g_console = nullptr;

const char* const kTipsDashes = "-------------------------------------------------------------------------------\n";

// A message framed as a tips box.
void tips(const std::string& message) {
    QRX_CONSOLE("%s", kTipsDashes);
    QRX_CONSOLE("-                             Quorix tips                               -\n");
    QRX_CONSOLE("%s", kTipsDashes);
    // The message may echo typed text, so it is passed as an argument: a percent sign in it must
    // not be read as a format directive.
    QRX_CONSOLE("%s", message.c_str());
    QRX_CONSOLE("%s", kTipsDashes);
}

// This is a prefix test: arg only has to begin with option, so "online" matches "on". An option
// that begins with another one must therefore be tested before the shorter one.
bool matches(const char* arg, const char* option) { return std::strncmp(arg, option, std::strlen(option)) == 0; }

// Decimal value of the leading digits, 0 when there are none.
long leadingNumber(const char* s) {
    long v = 0;
    bool neg = false;
    if (*s == '-' || *s == '+')
        neg = *s++ == '-';
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + (*s - '0');
        // The loop ends at the first value above 0x7fffffff, so further digits cannot overflow a
        // 64-bit long: ten or more nines all give 9999999999.
        if (v > 0x7fffffff)
            break;
    }
    return neg ? -v : v;
}

std::string joined(int argc, char** argv, int from) {
    std::string s;
    for (int i = from; i < argc; ++i) {
        if (i > from)
            s += ' ';
        s += argv[i];
    }
    return s;
}

// argv[0] is "-sock" itself, argv[1] the option, and descriptors start at argv[2]. The other
// handlers also find their own name in argv[0].
void sockCommand(int argc, char** argv) {
    if (argc < 2) {
        tips("command error: qrx -sock <on|off|more|less|dump|-fd <value>>, reinput it! (qrx -h for help)\n");
        return;
    }
    const char* a = argv[1];
    if (matches(a, "on")) {
        // Only the switch changes here; which sockets are traced is chosen separately through -fd.
        CDebugControl::sm_sock_on = true;
        tips("Turn on socket event flow dump, please run 'qrx -sock -fd <all>|<fd-list>' to set sock event dump\n");
    } else if (matches(a, "off")) {
        CDebugControl::ResetTrace();
        tips("Turn off socket event flow dump, reset dump rule to default\n");
    } else if (matches(a, "dump")) {
        CDebugControl::ShowSockDumpRule();
    } else if (matches(a, "more")) {
        // The level is stored apart from the on/off switch, so choosing one does not turn the dump
        // on.
        CDebugControl::sm_sock_level = 2;
        tips(Ostra::formatText("Display socket event flow level %d[more]\n", 2));
    } else if (matches(a, "mid")) {
        CDebugControl::sm_sock_level = 1;
        tips(Ostra::formatText("Display socket event flow level %d[middle]\n", 1));
    } else if (matches(a, "less")) {
        CDebugControl::sm_sock_level = 0;
        tips(Ostra::formatText("Display socket event flow level %d[less]\n", 0));
    } else if (matches(a, "-fd")) {
        // Without a value there is nothing to select, and the present rule stays as it is.
        if (argc < 3) {
            tips("command error: qrx -dump -fd <all|fd-list>, reinput it! (qrx -h for help)\n");
        } else if (matches(argv[2], "all")) {
            CDebugControl::sm_sock_all = true;
            tips("Display socket event flow. [ALL]\n");
        } else {
            // The set drops repeats: "-sock -fd 5 7 5" passes {5, 7}, while the message still
            // shows the list as typed.
            std::set<int> fds;
            for (int i = 2; i < argc; ++i)
                fds.insert(static_cast<int>(leadingNumber(argv[i])));
            CDebugControl::SetTraceFds(fds);
            tips(Ostra::formatText("Display socket event flow, fd: %s\n", joined(argc, argv, 2).c_str()));
        }
    } else {
        tips(Ostra::formatText("command error, unknow param[%s], reinput it! (qrx -h for help)\n", a));
    }
}

void dumpCommand(int argc, char** argv) {
    if (argc < 2) {
        tips("command error: qrx -dump <-fd|-obj <value>>, reinput it! (qrx -h for help)\n");
        return;
    }
    // A missing value means all, so "-dump -fd" and "-dump -fd all" are the same request. The argc
    // test must come first, because argv[2] may not exist.
    const bool all = argc < 3 || matches(argv[2], "all");
    if (matches(argv[1], "-fd")) {
        if (all) {
            tips("Display all fd info\n");
            CNetThread::DumpSockEvent(0);
            return;
        }
        tips(Ostra::formatText("Display Sevent info socket: %s\n", joined(argc, argv, 2).c_str()));
        // Unlike the set in sockCommand, the vector keeps typed order and repeats. It has at least
        // one element, since a missing value was handled above.
        std::vector<int> fds;
        for (int i = 2; i < argc; ++i)
            fds.push_back(static_cast<int>(leadingNumber(argv[i])));
        CNetThread::DumpSockArrayEvent(fds.data(), static_cast<int>(fds.size()));
    } else if (matches(argv[1], "-obj")) {
        if (all) {
            tips("Display all obj info\n");
            CNetThread::DumpNethandlerEvent(0);
            return;
        }
        // Text without leading digits gives 0, and so does a typed 0; both end in the same call as
        // all.
        const long id = leadingNumber(argv[2]);
        tips(Ostra::formatText("Display obj[%d] info\n", static_cast<int>(id)));
        CNetThread::DumpNethandlerEvent(id);
    } else {
        tips(Ostra::formatText("command error, unknow param[%s], reinput it! (qrx -h for help)\n", argv[1]));
    }
}

void thdCommand(int argc, char** argv) {
    // The argc test comes first so that argv[1] is read only when it exists; a bare "-thd" lists
    // every thread.
    if (argc < 2 || matches(argv[1], "all")) {
        tips("Display all thread info\n");
        CDebugControl::DumpThreadModALL();
        return;
    }
    long id = leadingNumber(argv[1]);
    tips(Ostra::formatText("Display thread[%d] info\n", static_cast<int>(id)));
    CDebugControl::DumpThreadModInfo(static_cast<unsigned long>(id));
}

void manCommand(int argc, char** argv) {
    if (argc < 2) {
        tips("command error: qrx -man mask|revents, reinput it! (qrx -h for help)\n");
        return;
    }
    // As in dumpCommand, a missing value selects the full listing, and argv[2] is read only when
    // present.
    const bool listAll = argc < 3 || matches(argv[2], "all");
    if (matches(argv[1], "mask")) {
        // A single value is turned into text by MaskText; the table below serves only the full
        // listing.
        if (!listAll) {
            tips(Ostra::formatText("event mask type[%s] = %s\n", argv[2],
                                   MaskText(static_cast<unsigned int>(leadingNumber(argv[2]))).c_str()));
            return;
        }
        tips("Display all mask info\n");
        // Apart from 0, each value is a single bit, so a mask can combine them: 3 is Read and
        // Write together.
        static const struct {
            int v;
            const char* name;
        } masks[] = {{0, "None"},    {1, "Read"},     {2, "Write"},   {4, "Except"},
                     {8, "Timeout"}, {16, "Dealing"}, {32, "Delete"}, {2048, "Protect"}};
        for (auto& m : masks)
            QRX_CONSOLE("<Quorix Debug>mask[%d] = %s\n", m.v, m.name);
    } else if (matches(argv[1], "revents")) {
        if (!listAll) {
            tips(Ostra::formatText("revents type[%s] = %s\n", argv[2],
                                   ReventsText(static_cast<unsigned int>(leadingNumber(argv[2]))).c_str()));
            return;
        }
        tips("Display all revents info\n");
        // These are bits of a different set from the masks above: 4 is Except there but EV_POLLOUT
        // here, and 5 is EV_POLLIN with EV_POLLOUT.
        static const struct {
            int v;
            const char* name;
        } revents[] = {{0, "EV_NOPOLL"},   {1, "EV_POLLIN"},           {2, "EV_POLLPRI"},
                       {4, "EV_POLLOUT"},  {8, "EV_POLLERR"},          {16, "EV_POLLHUP"},
                       {256, "EV_POLLIN_TIMEOUT"}, {512, "EV_POLLOUT_TIMEOUT"}, {1024, "EV_POLLDEL"}};
        for (auto& r : revents)
            QRX_CONSOLE("<Quorix Debug>revents[%d] = %s\n", r.v, r.name);
    } else {
        tips("Please reinput qrx -man mask|revents value for help\n");
    }
}

void logCommand(int argc, char** argv) {
    static const char* const names[] = {"", "Fatal", "Error", "Warn", "Info", "Trace", "Debug"};
    if (argc < 2) { // the level asked for: no error
        tips(Ostra::formatText("The current log level is %s\n", names[CDebugControl::OutputLevel()]));
        return;
    }
    long n = leadingNumber(argv[1]);
    if (n < 1 || n > 6) {
        tips(Ostra::formatText("command error: qrx -log 1|2|3|4|5|6, The current log level is %d\n",
                               CDebugControl::OutputLevel()));
        return;
    }
    CDebugControl::SetOutputLevel(static_cast<int>(n));
    QRX_CONSOLE("%s", kTipsDashes);
    QRX_CONSOLE("The current log level is %s\n", names[n]);
}

} // namespace

// Can be called repeatedly: after a success it returns true at once, while a failure leaves
// g_console null so that the next call tries again.
bool ConsoleDebug::InitConsoleDebug() {
    Ostra::CGuard g(g_register_lock);
    if (g_console)
        return true;
    Component::IComponent* c = Component::CComponentHelper::makeComponentInstance("Console", "Local", nullptr);
    auto* console = dynamic_cast<Component::IConsole*>(c);
    // A null component and one of the wrong type both arrive here, because dynamic_cast of null
    // gives null. Only the second has a reference to give back.
    if (!console) {
        if (c)
            c->release();
        OSTRA_LOG(Ostra::LOG_WARN, "Get IConsole component failed. 0x%X\n", Ostra::getLastError());
        return false;
    }
    // Must be set before the registration call, which returns without doing anything while
    // g_console is null.
    g_console = console;
    RegisterConsoleDebugCmd();
    return true;
}

void ConsoleDebug::RegisterConsoleDebugCmd() {
    // The null test comes first so that a call made before set-up does not use up the single
    // attempt; the exchange then lets exactly one caller through.
    if (!g_console || g_registered.exchange(true))
        return;
    g_console->setAsCurrentUser("Quorix");
    if (!g_console->registerCmd(&ConsoleDebug::OnConsole, "qrx", "qrx -h"))
        OSTRA_LOG(Ostra::LOG_WARN, "Register IConsole cmd %s failed. 0x%X\n", "qrx", Ostra::getLastError());
}

int ConsoleDebug::OnConsole(int argc, char** argv) {
    if (argc < 1 || matches(argv[0], "-h") || std::strcmp(argv[0], "help") == 0 ||
        std::strcmp(argv[0], "--help") == 0) {
        Usage();
    } else if (matches(argv[0], "-v")) {
        Version();
    } else if (matches(argv[0], "-sock")) {
        sockCommand(argc, argv);
    } else if (matches(argv[0], "-dump")) {
        dumpCommand(argc, argv);
    } else if (matches(argv[0], "-thd")) {
        thdCommand(argc, argv);
    } else if (matches(argv[0], "-man")) {
        manCommand(argc, argv);
    } else if (matches(argv[0], "-log")) {
        logCommand(argc, argv);
    } else {
        tips("command error, Please refer to the help manual to reinput it! ( qrx -h )\n");
    }
    return 0;
}

void ConsoleDebug::Usage() {
    static const char* const lines[] = {
        "--------------------------------------------------------------------------------------------\n",
        "-                                 Quorix Debug help                                  -\n",
        "--------------------------------------------------------------------------------------------\n",
        "- qrx  -v                           Display version information.                           -\n",
        "- qrx  -h                           Display help information.                              -\n",
        "- qrx  -log                         Display the current log level.                         -\n",
        "- qrx  -log   1|2|3|4|5|6           Set the log level to Fatal|Error|Warn|Info|Trace|Debug -\n",
        "- qrx  -sock  on/off                Turn on/off socket event flow dump.                    -\n",
        "- qrx  -sock  more/mid/less         Dump socket event flow more/mid/less[default].         -\n",
        "- qrx  -sock  -fd  <all>|<fd-list>  Dump socket event flow (all) or (fd in fd-list).       -\n",
        "- qrx  -sock  dump                  Display socket event flow filter condition.            -\n",
        "- qrx  -dump  -fd  [all]            Dump SEvent all (all fd Sevent).                       -\n",
        "- qrx  -dump  -fd  <fd-list>        Dump SEvent that fd in fd-list                         -\n",
        "- qrx  -dump  -obj [all]            Dump SEvent all, (obj-id, obj-type) only.              -\n",
        "- qrx  -dump  -obj <obj-id>         Dump SEvent that id = obj-id                           -\n",
        "- qrx  -thd   [all]                 Dump Quorix thread info all                      -\n",
        "- qrx  -thd   <thread-id>           Dump Quorix thread(thread-id)                    -\n",
        "- qrx  -man   mask [all]|<value>    Display the meaning of mask [all] or <value>           -\n",
        "- qrx  -man   revents [all]|<value> Display the meaning of revents [all] or <value>        -\n",
        "--------------------------------------------------------------------------------------------\n",
    };
    for (const char* l : lines)
        QRX_CONSOLE("%s", l);
}

void ConsoleDebug::Version() {
    QRX_CONSOLE("<Quorix Debug>-------------------------------------------------------------------------------\n");
    QRX_CONSOLE("<Quorix Debug>-           Quorix Build:%s, Version:%-7s           -\n", QUORIX_BUILD_TEXT,
                QUORIX_VERSION_TEXT);
    QRX_CONSOLE("<Quorix Debug>-------------------------------------------------------------------------------\n");
}

namespace {
// Every pool logs the banner; the public pool's daemon attaches "qrx".
const bool kHooks = ReactorHooks::Install([](ReactorHooks& h) {
    // Only function addresses are stored here; the console is not touched until attach_console is
    // called.
    h.pool_banner = &ConsoleDebug::Version;
    h.attach_console = &ConsoleDebug::InitConsoleDebug;
});
} // namespace

} // namespace Quorix
} // namespace Darazad

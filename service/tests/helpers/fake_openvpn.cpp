// A stand-in for OpenVPN in the OpenVPN manager's tests. It takes OpenVPN's command line, listens on the
// Unix management socket named by "--management <path> unix", and speaks the management protocol as
// OpenVPN 2.6 does: the greeting and the hold notice when a client connects, one reply per command, the
// password request after "hold release", and its exit on "signal SIGTERM". Like OpenVPN at verbosity 3 it
// echoes every command on its console ("MANAGEMENT: CMD '...'", the password hidden).
//
// The script is the file named by the environment variable FAKE_OPENVPN_SCRIPT. Each line is
// "<trigger> <action> [argument]"; the actions of a trigger run in file order:
//   triggers:  start           before the management socket is opened
//              reply:<word>    before a command whose first word is <word> is answered
//              cmd:<word>      after a command whose first word is <word> has been answered
//   actions:   print <text>    writes the text as one console line
//              sleep <ms>      waits
//              exit <code>     ends the program
//              close           closes the management connection
//              deaf            stops reading the management connection and keeps it open, so that
//                              writes to it fail while its reader still waits
//              nolisten        (start only) never opens the management socket
//              keep-running    "signal SIGTERM" does not end the program
//              error           (reply only) answers "ERROR: <the command's first word> refused" instead
// A delayed management socket is "start sleep <ms>"; a delayed answer is "reply:<word> sleep <ms>".
// It records its arguments in <script>.args (one per line), a copy of its profile in <script>.config, and
// every command it receives in <script>.commands (one per line, without the line end; a command that did
// not end in CR LF is recorded with "[no CR LF] " in front, and one that came before the answer to the
// command ahead of it with "[early] ").

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

struct TStep {
    std::string Action;
    std::string Argument;
};

std::string GScript;
std::multimap<std::string, TStep> GSteps;
int GClient = -1;
bool GListen = true;
bool GKeepRunning = false;
bool GDeaf = false;
bool GEarly = false;  // a command came before the answer to the one ahead of it
std::string GPending; // bytes of the management connection not read as commands yet

void Append(const std::string& file, const std::string& line) {
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << line << '\n';
}

void Console(const std::string& line) {
    std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(1, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::exit(3);
        done += std::size_t(n);
    }
}

void Reply(const std::string& text) {
    if (GClient < 0) return;
    const std::string data = text + "\r\n";
    [[maybe_unused]] const ssize_t n = ::send(GClient, data.data(), data.size(), MSG_NOSIGNAL);
}

void LoadScript() {
    const char* path = std::getenv("FAKE_OPENVPN_SCRIPT");
    if (!path) {
        Console("fake openvpn: FAKE_OPENVPN_SCRIPT is not set");
        std::exit(2);
    }
    GScript = path;
    std::ifstream in(GScript);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string trigger, action;
        if (!(words >> trigger >> action)) continue;
        std::string argument;
        std::getline(words, argument);
        argument.erase(0, argument.find_first_not_of(' '));
        GSteps.emplace(trigger, TStep{action, argument});
    }
}

// True when a step of the trigger asked for an error answer.
bool Run(const std::string& trigger) {
    bool error = false;
    const auto [first, last] = GSteps.equal_range(trigger);
    for (auto it = first; it != last; ++it) {
        const TStep& step = it->second;
        if (step.Action == "error")
            error = true;
        else if (step.Action == "print")
            Console(step.Argument);
        else if (step.Action == "sleep")
            ::usleep(useconds_t(std::atol(step.Argument.c_str())) * 1000);
        else if (step.Action == "exit")
            std::exit(std::atoi(step.Argument.c_str()));
        else if (step.Action == "close" && GClient >= 0) {
            ::close(GClient);
            GClient = -1;
        } else if (step.Action == "deaf" && GClient >= 0) {
            ::shutdown(GClient, SHUT_RD);
            GDeaf = true;
        } else if (step.Action == "nolisten")
            GListen = false;
        else if (step.Action == "keep-running")
            GKeepRunning = true;
    }
    return error;
}

// Whether the client has sent more than the command being answered.
bool MoreWaiting() {
    if (GPending.find('\n') != std::string::npos) return true;
    pollfd fd{GClient, POLLIN, 0};
    return GClient >= 0 && ::poll(&fd, 1, 0) > 0;
}

std::string FirstWord(const std::string& line) {
    return line.substr(0, line.find(' '));
}

void Command(const std::string& line) {
    const std::string word = FirstWord(line);
    Console(word == "password" ? "MANAGEMENT: CMD 'password [...]'" : "MANAGEMENT: CMD '" + line + "'");
    const bool refuse = Run("reply:" + word);
    GEarly = MoreWaiting();
    if (refuse)
        Reply("ERROR: " + word + " refused");
    else if (line == "hold release") {
        Reply("SUCCESS: hold release succeeded");
        Reply(">PASSWORD:Need 'Auth' username/password");
    } else if (line == "state on")
        Reply("SUCCESS: real-time state notification set to ON");
    else if (line == "log on")
        Reply("SUCCESS: real-time log notification set to ON");
    else if (word == "username")
        Reply("SUCCESS: 'Auth' username entered, but not yet verified");
    else if (word == "password")
        Reply("SUCCESS: 'Auth' password entered, but not yet verified");
    else if (line == "signal SIGTERM")
        Reply("SUCCESS: signal SIGTERM thrown");
    else
        Reply("ERROR: unknown command, enter 'help' for more options");
    Run("cmd:" + word);
    if (line == "signal SIGTERM" && !GKeepRunning) {
        Console("SIGTERM[hard,] received, process exiting");
        std::exit(0);
    }
}

} // namespace

int main(int argc, char** argv) {
    LoadScript();
    std::string management, config;
    {
        std::ofstream args(GScript + ".args", std::ios::trunc | std::ios::binary);
        for (int i = 1; i < argc; ++i) {
            args << argv[i] << '\n';
            if (std::strcmp(argv[i], "--management") == 0 && i + 2 < argc &&
                std::strcmp(argv[i + 2], "unix") == 0)
                management = argv[i + 1];
            if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) config = argv[i + 1];
        }
    }
    {
        std::ifstream in(config, std::ios::binary);
        std::ofstream out(GScript + ".config", std::ios::trunc | std::ios::binary);
        out << in.rdbuf();
    }
    Console("OpenVPN 2.6.14 x86_64-pc-linux-gnu [fake]");
    Run("start");
    if (management.empty() || !GListen) {
        for (;;)
            ::pause();
    }

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, management.c_str(), sizeof address.sun_path - 1);
    ::unlink(management.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0) {
        Console("MANAGEMENT: Socket bind failed on unix domain socket " + management + ": " +
                std::strerror(errno));
        Console("Exiting due to fatal error");
        return 1;
    }
    Console("MANAGEMENT: unix domain socket listening on " + management);
    Console("Need hold release from management interface, waiting...");

    for (;;) {
        if (GDeaf) {
            ::pause();
            continue;
        }
        pollfd fd{GClient >= 0 ? GClient : listener, POLLIN, 0};
        if (::poll(&fd, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (GClient < 0) {
            GClient = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (GClient < 0) continue;
            Console("MANAGEMENT: Client connected from " + management);
            Reply(">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info");
            Reply(">HOLD:Waiting for hold release:0");
            continue;
        }
        char buffer[512];
        const ssize_t n = ::read(GClient, buffer, sizeof buffer);
        if (n <= 0) {
            ::close(GClient);
            GClient = -1;
            Console("MANAGEMENT: Client disconnected");
            continue;
        }
        GPending.append(buffer, std::size_t(n));
        for (std::size_t end; (end = GPending.find('\n')) != std::string::npos;) {
            std::string line = GPending.substr(0, end);
            GPending.erase(0, end + 1);
            const bool crlf = !line.empty() && line.back() == '\r';
            if (crlf) line.pop_back();
            Append(GScript + ".commands", std::string(std::exchange(GEarly, false) ? "[early] " : "") +
                                              (crlf ? "" : "[no CR LF] ") + line);
            Command(line);
        }
    }
}

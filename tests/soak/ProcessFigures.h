#pragma once
// What the soak measures of a long-running process, read from /proc as the kernel sees it: its open
// descriptors, its child processes (zombies included), its resident memory, and the files left in folders
// it should clear. The same code judges the service and, to show that the checks can fail, a helper that
// leaks on purpose.

#include <QString>
#include <QStringList>
#include <sys/types.h>

namespace Quelmar::Testing {

struct TProcessFigures {
    // False when the process was gone (or /proc unreadable); the other fields are then empty.
    bool Alive = false;
    int Descriptors = 0;
    // What each descriptor is: "7 -> /path", "12 -> socket:[123] (unix)", for the faults' messages.
    QStringList DescriptorTargets;
    // "pid name state" of each child, for instance "4242 openvpn Z".
    QStringList Children;
    qint64 RssKiB = 0;
    // Its parts: anonymous memory (heap, stacks) and mapped files (the program and its libraries).
    qint64 RssAnonKiB = 0;
    qint64 RssFileKiB = 0;
    // Every file below the folders measured, by its full path.
    QStringList Files;
};

// Reads the figures of Pid now; Folders are searched for files recursively (a missing folder holds none).
TProcessFigures MeasureProcess(pid_t Pid, const QStringList& Folders);

// What a process must show after each cycle: alive, no child, no file. One line per fault; empty when clean.
QStringList QuietFaults(const TProcessFigures& Now);

// What the end must show against the warm-up: the same number of descriptors, no child, no file, and, when
// MaxRssGrowthKiB is not negative, resident memory at most that much above the warm-up's. One line per fault.
QStringList GrowthFaults(const TProcessFigures& WarmUp, const TProcessFigures& End, qint64 MaxRssGrowthKiB);

// "; new: <descriptor>, ..." for those of After that Before did not have; empty when none.
QString NewDescriptors(const TProcessFigures& Before, const TProcessFigures& After);

// One line for a report: "descriptors 23, children 0, RSS 10240 KiB, files 0".
QString Describe(const TProcessFigures& Figures);

} // namespace Quelmar::Testing

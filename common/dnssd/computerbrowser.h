#pragma once

#include <QCoroTask>
#include <QStringList>

// Finds the computers of the local network through Avahi's D-Bus API on the
// system bus (DNS-SD): issue clients that announce themselves
// (_vantor-client._tcp), hosts that Avahi announces (_workstation._tcp) and
// Windows and Samba machines that announce file sharing (_smb._tcp).
namespace ComputerBrowser {

inline constexpr const char *IssueClientType = "_vantor-client._tcp";
// Browsing ends when every browser has said "all for now", or after this.
inline constexpr int TimeLimitMs = 3000;

// Each computer name once: issue clients first, then the others, each in the
// order found. Without a system bus or without Avahi: an empty list, at once.
// Suspends the caller only; the event loop runs on.
QCoro::Task<QStringList> Browse();

// A workstation's instance name is "host [MAC]": the host part.
QString WorkstationHost(const QString &instanceName);

} // namespace ComputerBrowser

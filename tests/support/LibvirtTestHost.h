#pragma once

#include "AsyncTest.h"
#include "LibvirtTestDaemon.h"
#include "SSHTestServer.h"

#include "libvirt/LibvirtConnection.h"

#include <memory>

namespace calvora::test {

// A libvirt host reached both ways: the test daemon with a connection to it on this computer, and
// the test sshd in front of it for connections over ssh. Started once per test class.
struct LibvirtTestHost {
    LibvirtTestDaemon daemon;
    SSHTestServer ssh;
    std::shared_ptr<LibvirtConnection> local;

    // Empty on success, else what went wrong.
    QString start()
    {
        QString problem = daemon.start();
        if (problem.isEmpty()) {
            problem = ssh.start();
        }
        if (!problem.isEmpty()) {
            return problem;
        }
        auto outcome = runAsync(LibvirtConnection::open(LibvirtTestDaemon::uri()), 30000);
        if (!outcome.finished || outcome.error) {
            return QString::fromStdString(outcome.errorText());
        }
        local = *outcome.value;
        return {};
    }

    void stop()
    {
        local.reset();
        ssh.stop();
        daemon.stop();
    }
};

} // namespace calvora::test

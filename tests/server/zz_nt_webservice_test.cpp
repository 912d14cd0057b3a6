// The service's stop against requests still being served.
#include "server/zz_nt_webservice.h"
#include "server/zz_server_config.h"
#include "tests/support/zz_forked_child.h"
#include "tests/support/zz_temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>
#include <unistd.h>

// The test prints from a child process and compares its whole output, so both the order and the
// wording of the two printed lines matter.
TEST(NtWebServiceStop, WaitsForRequestsThatHoldTheResourcesAndRunsTwiceSafely)
{
    CzzTempDir dir;
    dir.write("kesto.ini", "[kesto]\nlisten_port=1\ncgi_dir=cgi-bin\nlog=0\njava=0\n");
    // The configuration singleton and the stop are for good: a child of its own.
    CzzForkedChild child([&] {
        CzzServerConfig::setProgramFolder(dir.dir());
        CzzNtWebService service(dir.dir().c_str(), "Kesto application server (1)", "");
        // An optional lets the hold end at a chosen moment, by reset(), instead of at the end of
        // the scope.
        std::optional<CzzServiceHold> request;
        request.emplace();
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            service.OnStop();
            stopped = true;
        });
        // Gives the stopper time to enter OnStop(); a stop that did not wait would have set the
        // flag by now.
        usleep(200 * 1000);
        std::printf("while a request holds: %d\n", stopped.load() ? 1 : 0);
        // Must come before join(): OnStop() waits for this hold, so joining first would block
        // forever.
        request.reset();
        stopper.join();
        service.OnStop();
        CzzServiceHold late;
        std::printf("after: %d, no pool: %d\n", stopped.load() ? 1 : 0, late.pool() == nullptr ? 1 : 0);
        return 0;
    });
    EXPECT_EQ(0, child.exitCode());
    EXPECT_EQ("while a request holds: 0\nafter: 1, no pool: 1\n", child.output());
}

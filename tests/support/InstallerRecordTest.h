#pragma once

#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "updatemanager/src/Installer.h"

#include <gtest/gtest.h>

#include <string>

// A confirm file as the program writes it: Boost's pretty JSON, every value a string.
inline std::string ConfirmJson(const std::string& size, const std::string& checksum = "",
                               const std::string& extension = ".dmg")
{
    return "{\n"
           "    \"size\": \"" +
           size +
           "\",\n"
           "    \"checksum\": \"" +
           checksum +
           "\",\n"
           "    \"extension\": \"" +
           extension +
           "\"\n"
           "}\n";
}

// A fresh folder and the install record of product "X" whose installer would lie in it as
// Product.dmg (nothing is on disk yet), with the "install" and "update_manager" log lines captured.
class InstallerRecordTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        log.Start("install debug\nupdate_manager debug\n");
        installer.Assign(Velmora::UpdateManager::ProductKey("X", "soft"), "http://127.0.0.1/Product.dmg",
                         path, "", Velmora::UpdateManager::ProductStatus::Unknown, "0.0", "");
    }
    void TearDown() override { log.Stop(); }

    TempDir dir;
    LogCapture log;
    const std::string path = dir / "Product.dmg";
    Velmora::UpdateManager::Installer installer;
};

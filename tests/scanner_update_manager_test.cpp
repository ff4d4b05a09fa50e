// labels: network
#include "updatemanager/src/UpdateManager.h"

#include "support/LogCapture.h"
#include "support/ResourceServer.h"
#include "support/TempDir.h"
#include "updatemanager/src/ProductStatus.h"

#include <gtest/gtest.h>

#include <string>

using namespace Velmora::UpdateManager;

namespace
{

// An update manager given a definition file finds an installed bundle's version through it and
// evaluates the product against the resources server.
TEST(ScannerInUpdateManager, RefreshFindsTheInstalledBundleAndEvaluatesIt)
{
    TempDir dir;
    LogCapture log("update_manager");
    log.Start("update_manager debug\n");
    ResourceServer server;

    auto installBundle = [&](const std::string& version)
    {
        dir.Write("Apps/Foo.app/Contents/Info.plist",
                  "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n"
                  "  <key>CFBundleShortVersionString</key>\n  <string>" +
                      version + "</string>\n</dict>\n</plist>\n");
    };
    installBundle("1.2.3");
    const std::string definition =
        dir.Write("scanner.json", R"({"scanner": [{"sku": "FOO", "name": "Foo", "properties": {"apps": ")" +
                                      (dir / "Apps") + R"("}, "rules": [{"file": "<apps>/<name>.app"}]}]})");
    server.PublishRelease("FOO", "Foo", "1.2.3", "foo-1.2.3.zip", "release 1.2.3");

    UpdateManager manager(definition, server.BaseUrl(), "mac", 0);
    manager.SetDownloadFolderForTesting(dir / "downloads");
    const ProductKey key("FOO", "soft");
    ASSERT_TRUE(manager.RefreshProduct(key));
    {
        const ProductRecord& record = manager.GetProduct(key);
        EXPECT_EQ(record.name, "Foo");
        EXPECT_EQ(record.installedVersion, "1.2.3");
        EXPECT_EQ(record.latestVersion, "1.2.3");
        EXPECT_EQ(record.installer.Status(), ProductStatus::UpToDate);
    }
    EXPECT_EQ(log.Count("info", "Searching for FOO, Found Foo/1.2.3"), 1);

    server.PublishRelease("FOO", "Foo", "2.0", "foo-2.0.zip", "release 2.0");
    ASSERT_TRUE(manager.RefreshProduct(key));
    EXPECT_EQ(manager.GetProduct(key).latestVersion, "2.0");
    EXPECT_EQ(manager.GetProduct(key).installer.Status(), ProductStatus::UpdateNeeded);

    // Once the new release is on disk, the next refresh finds it.
    installBundle("2.0.0");
    ASSERT_TRUE(manager.RefreshProduct(key));
    EXPECT_EQ(manager.GetProduct(key).installedVersion, "2.0.0");
    EXPECT_EQ(manager.GetProduct(key).installer.Status(), ProductStatus::UpToDate);

    // A product the definition does not hold and the manager does not know is refused.
    EXPECT_FALSE(manager.RefreshProduct(ProductKey("BAR", "soft")));
    log.Stop();
}

} // namespace

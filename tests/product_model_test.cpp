#include "updatemanager/src/BackgroundDownloader.h"
#include "updatemanager/src/ProductDescription.h"
#include "updatemanager/src/ProductKey.h"
#include "updatemanager/src/ProductRecord.h"
#include "updatemanager/src/ProductStatus.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>

using namespace Velmora::UpdateManager;

namespace
{

TEST(ProductKey, OrdersBySkuThenTypeBytewise)
{
    EXPECT_LT(ProductKey("ab", "x"), ProductKey("abc", "a"));
    EXPECT_FALSE(ProductKey("abc", "a") < ProductKey("ab", "x"));
    EXPECT_LT(ProductKey("sku", "plugin"), ProductKey("sku", "soft"));
    EXPECT_LT(ProductKey("B", "soft"), ProductKey("a", "soft"));
    EXPECT_LT(ProductKey("", "z"), ProductKey("a", ""));
    EXPECT_FALSE(ProductKey("a", "soft") < ProductKey("a", "soft"));

    EXPECT_EQ(ProductKey("a", "soft"), ProductKey("a", "soft"));
    EXPECT_NE(ProductKey("a", "soft"), ProductKey("a", "Soft"));
    EXPECT_NE(ProductKey("ab", "c"), ProductKey("a", "bc"));

    std::map<ProductKey, int> keys{{{"abc", "a"}, 1}, {{"ab", "x"}, 2}, {{"ab", "soft"}, 3}};
    std::vector<int> order;
    for (const auto& entry : keys)
        order.push_back(entry.second);
    EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
}

TEST(ProductStatus, TextsAndOutOfRangeValues)
{
    EXPECT_EQ(StatusText(ProductStatus::Unknown), "unknown");
    EXPECT_EQ(StatusText(ProductStatus::UpToDate), "up-to-date");
    EXPECT_EQ(StatusText(ProductStatus::WaitingForOtherDownloads), "waiting for other downloads");
    EXPECT_EQ(StatusText(ProductStatus::InstallerAvailable), "installer available");
    EXPECT_EQ(StatusText(ProductStatus::UninstallComplete), "uninstall complete");
    EXPECT_EQ(StatusText(ProductStatus::Error), "error");
    EXPECT_EQ(static_cast<uint32_t>(ProductStatus::Error), 15u);
    EXPECT_EQ(sizeof(ProductStatus), 4u);

    EXPECT_EQ(StatusText(static_cast<ProductStatus>(16)), "<error state unknown>");
    EXPECT_EQ(StatusText(static_cast<ProductStatus>(4294967295u)), "<error state unknown>");
    EXPECT_EQ(StatusText(static_cast<ProductStatus>(0x80000000u)), "<error state unknown>");
}

class SelectUninstallerTest : public ::testing::Test
{
protected:
    ProductDescription Description(const std::string& installed, const std::string& minVersion)
    {
        ProductDescription d(ProductKey("sku", "soft"), "Product", installed, "");
        d.uninstallerMinVersion = minVersion;
        d.uninstallerCandidates = {dir / "missing.sh", dir / "folder", dir / "uninstall.sh"};
        return d;
    }

    void SetUp() override
    {
        std::filesystem::create_directory(dir.Path() / "folder");
        dir.Write("uninstall.sh", "#!/bin/sh\n");
    }

    TempDir dir;
};

TEST_F(SelectUninstallerTest, PicksTheFirstExistingCandidateOfAnyKind)
{
    ProductDescription d = Description("2.0", "");
    d.uninstallerIndex = 7;
    d.SelectUninstaller();
    EXPECT_TRUE(d.uninstallerFound);
    EXPECT_EQ(d.uninstallerIndex, 1u); // a folder counts too
    EXPECT_EQ(d.SelectedUninstaller(), dir / "folder");

    std::filesystem::remove(dir.Path() / "folder");
    d.SelectUninstaller();
    EXPECT_TRUE(d.uninstallerFound);
    EXPECT_EQ(d.SelectedUninstaller(), dir / "uninstall.sh");
}

TEST_F(SelectUninstallerTest, NoneExistsLeavesIndexZero)
{
    ProductDescription d = Description("2.0", "");
    d.uninstallerCandidates = {dir / "a", dir / "b"};
    d.uninstallerFound = true;
    d.uninstallerIndex = 1;
    d.SelectUninstaller();
    EXPECT_FALSE(d.uninstallerFound);
    EXPECT_EQ(d.uninstallerIndex, 0u);
    EXPECT_EQ(d.SelectedUninstaller(), dir / "a");
}

TEST_F(SelectUninstallerTest, MinimumVersionRule)
{
    struct Case
    {
        const char* installed;
        const char* minimum;
        bool found;
    };
    const Case cases[] = {
        {"1.9", "1.10", false}, // numeric, not textual
        {"1.10", "1.10", true}, {"1.10.0.1", "1.10", true}, {"not_installed", "1.0", false},
        {"2.0", "", true},      {"2.0", "garbage", true}, // an unusable minimum is 0: nothing is below it
    };
    for (const Case& c : cases)
    {
        ProductDescription d = Description(c.installed, c.minimum);
        d.uninstallerFound = !c.found;
        d.uninstallerIndex = 5;
        d.SelectUninstaller();
        EXPECT_EQ(d.uninstallerFound, c.found) << c.installed << " / " << c.minimum;
        EXPECT_EQ(d.uninstallerIndex, c.found ? 1u : 0u) << c.installed << " / " << c.minimum;
    }
}

TEST(ProductDescription, SelectedUninstallerBounds)
{
    ProductDescription d;
    EXPECT_EQ(d.SelectedUninstaller(), "");
    d.SelectUninstaller();
    EXPECT_FALSE(d.uninstallerFound);

    d.uninstallerCandidates = {"/first", "/second"};
    d.uninstallerIndex = 1;
    EXPECT_EQ(d.SelectedUninstaller(), "/second");
    d.uninstallerIndex = 2;
    EXPECT_EQ(d.SelectedUninstaller(), "/first");
    d.uninstallerIndex = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(d.SelectedUninstaller(), "/first");
}

TEST(ProductDescription, ConstructionDefaultsAndAssignFrom)
{
    ProductDescription d(ProductKey("X1", "soft"), "Name", "0.0", "/opt/x");
    EXPECT_EQ(d.key, ProductKey("X1", "soft"));
    EXPECT_EQ(d.name, "Name");
    EXPECT_EQ(d.installedVersion, "0.0");
    EXPECT_EQ(d.installDir, "/opt/x");
    EXPECT_TRUE(d.checkOnServer);
    EXPECT_FALSE(d.checkArmBuild);
    EXPECT_FALSE(d.uninstallerFound);
    EXPECT_EQ(d.uninstallerIndex, 0u);
    EXPECT_TRUE(d.definition.empty());

    ProductDescription other(ProductKey("Y", "plugin"), "Other", "1.2", "/opt/y");
    other.uninstallerCandidates = {"/u1", "/u2"};
    other.uninstallerFound = true;
    other.uninstallerMinVersion = "1.0";
    other.uninstallerIndex = 1;
    other.checkOnServer = false;
    other.checkArmBuild = true;
    other.definition.put("64bit_only", "true");
    other.detectedPath = "/Applications/Other.app";

    ProductRecord record;
    record.latestVersion = "9.9";
    record.AssignFrom(other);
    EXPECT_EQ(record.key, other.key);
    EXPECT_EQ(record.name, "Other");
    EXPECT_EQ(record.installedVersion, "1.2");
    EXPECT_EQ(record.uninstallerCandidates, other.uninstallerCandidates);
    EXPECT_TRUE(record.uninstallerFound);
    EXPECT_EQ(record.uninstallerMinVersion, "1.0");
    EXPECT_EQ(record.uninstallerIndex, 1u);
    EXPECT_EQ(record.installDir, "/opt/y");
    EXPECT_FALSE(record.checkOnServer);
    EXPECT_TRUE(record.checkArmBuild);
    EXPECT_EQ(record.definition.get<std::string>("64bit_only"), "true");
    EXPECT_EQ(record.detectedPath, "/Applications/Other.app");
    // Only the description part is replaced.
    EXPECT_EQ(record.latestVersion, "9.9");
}

TEST(ProductRecord, DefaultsAndCopiesShareTheDownloader)
{
    ProductRecord record;
    EXPECT_TRUE(record.checkOnServer);
    EXPECT_FALSE(record.checkArmBuild);
    EXPECT_EQ(record.installerSize, 0u);
    EXPECT_EQ(record.majorVersion, 0);
    EXPECT_FALSE(record.is64BitOnly);
    EXPECT_TRUE(record.components.empty());
    ASSERT_NE(record.downloader, nullptr);

    record.components.push_back(ServerComponent{"http://h/c.zip", "abc", "h1", "core", 3000000000u});
    record.installer.SetStatus(ProductStatus::InstallerAvailable);
    ProductRecord copy = record;
    EXPECT_EQ(copy.downloader, record.downloader);
    EXPECT_EQ(copy.installer.Status(), ProductStatus::InstallerAvailable);
    ASSERT_EQ(copy.components.size(), 1u);
    EXPECT_EQ(copy.components[0].size, 3000000000u);

    // Every new record gets a downloader of its own.
    ProductRecord other;
    EXPECT_NE(other.downloader, record.downloader);
    other = record;
    EXPECT_EQ(other.downloader, record.downloader);
}

} // namespace

#include "updatemanager/src/scanner/Scanner.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

using namespace Velmora::UpdateManager;

namespace
{

TEST(ScannerWithoutDefinition, HoldsNothingAndScansAsNotInstalled)
{
    Scanner scanner("", "mac");
    EXPECT_FALSE(scanner.IsLoaded());
    EXPECT_EQ(scanner.Platform(), "mac");
    EXPECT_EQ(scanner.DefinitionsVersion(), "");
    EXPECT_EQ(scanner.SelfKey(), ProductKey());

    const ProductKey key("SKU-1", "soft");
    EXPECT_FALSE(scanner.HasFinders(key));
    const ProductDescription d = scanner.Scan(key);
    EXPECT_EQ(d.key, key);
    EXPECT_EQ(d.name, "");
    EXPECT_EQ(d.installedVersion, "not_installed");
    EXPECT_EQ(d.installDir, "");
    EXPECT_TRUE(d.checkOnServer);
    EXPECT_TRUE(d.uninstallerCandidates.empty());
}

TEST(ScannerWithoutDefinition, MissingDefinitionFileLoadsNothing)
{
    TempDir dir;
    Scanner scanner(dir / "absent.json", "mac");
    EXPECT_FALSE(scanner.IsLoaded());
    EXPECT_FALSE(scanner.HasFinders(ProductKey("1", "soft")));
    EXPECT_EQ(scanner.Scan(ProductKey("1", "soft")).installedVersion, "not_installed");
}

} // namespace

/*
 * Gives each newly built record its own idle BackgroundDownloader; copies of a record then share
 * that pointer.
 */
#include "updatemanager/src/ProductRecord.h"

#include "updatemanager/src/BackgroundDownloader.h"

namespace Velmora::UpdateManager
{

ProductRecord::ProductRecord() : downloader(std::make_shared<BackgroundDownloader>()) {}

} // namespace Velmora::UpdateManager

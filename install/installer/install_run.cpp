#include "install/installer/installer_impl.h"

namespace pimlet {

void ModelInstaller::Impl::install() {
  started_at = seconds_now();
  std::string text;
  if (!fetch_manifest(text)) {
    finish(false, "Could not reach the download. Check your connection and try again.");
    return;
  }
  finish(false, "The download list could not be read.");
}

}  // namespace pimlet

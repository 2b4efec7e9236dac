/*
 * Builds one language bundle when the middleware is created and shares it, read-only, among all
 * requests. Each request gets its own BundleLocalizer, which adapts i18n::Localizer to the
 * interface ginx works with; it is stored before Next, so later handlers can find it.
 */
#include "service/web/middleware/i18n.h"

#include <memory>
#include <utility>

#include "service/web/ginx/ginx.h"
#include "service/web/i18n/localizer.h"

namespace service::web::middleware {

namespace {

class BundleLocalizer final : public ginx::RequestLocalizer {
 public:
  explicit BundleLocalizer(i18n::Localizer localizer) : localizer_(std::move(localizer)) {}
  std::optional<std::string> Localize(const std::string& id, const json::Value& data) const override {
    // Null data means the message takes no values, so the overload without them is used.
    return data.is_null() ? localizer_.Localize(id) : localizer_.Localize(id, data);
  }

 private:
  i18n::Localizer localizer_;
};

}  // namespace

HandlerFunc GinI18nLocalize(const std::string& locale_dir) {
  std::shared_ptr<const i18n::Bundle> bundle = i18n::Bundle::Load(locale_dir);
  return [bundle = std::move(bundle)](RequestContext& c) {
    std::shared_ptr<const ginx::RequestLocalizer> localizer = std::make_shared<const BundleLocalizer>(
        i18n::Localizer(bundle, c.Query("lang"), c.GetHeader("x-request-locale"), c.GetHeader("Accept-Language")));
    c.Set(std::string(ginx::kI18nKey), std::move(localizer));
    c.Next();
  };
}

}  // namespace service::web::middleware

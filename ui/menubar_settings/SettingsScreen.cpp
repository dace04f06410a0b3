/*
 * Puts the server config behind QML properties: getters read the live record, and setters of its
 * fields pass through modify(), which drops changes without effect. The state's
 * serverConfigChanged then leads to configUpdated(), which saves the record if it differs from the
 * last one seen and tells the bindings to read again. The typed custom address, the two reveal
 * switches and the "copied" mark live only in this object and are not saved by it.
 */
#include "ui/menubar_settings/SettingsScreen.h"

#include "ui/common/Format.h"
#include "ui/menubar_settings/MenuTexts.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace quorlan::menubar {

SettingsScreen::SettingsScreen(QObject* parent) : QObject(parent) {}

void SettingsScreen::setState(AppState* state) {
    if (state == state_) return;
    if (state_) disconnect(state_, nullptr, this, nullptr);
    state_ = state;
    if (state) {
        // Taken before connecting, so that a later signal without a real change compares equal and
        // saves nothing.
        shown_ = state->serverConfig();
        // the Custom IP row reopens on a custom host, with its address
        if (shown_.host.kind() == ServerConfig::HostBinding::Kind::custom) {
            customIP_ = shown_.host.customAddress();
            useCustomIP_ = true;
        }
        connect(state, &AppState::serverConfigChanged, this, &SettingsScreen::configUpdated);
        connect(state, &AppState::apiRequestLogsChanged, this, &SettingsScreen::requestLogChanged);
    }
    // Sent for a null state too, so that bindings drop the old state's values.
    emit stateChanged();
    emit configChanged();
    emit requestLogChanged();
    emit customIPChanged();
}

void SettingsScreen::configUpdated() {
    if (!state_) return;
    // The signal may arrive with the record unchanged; only a difference is saved. shown_ is
    // updated before saving, so a signal raised during the save would compare equal and not start
    // another one.
    if (state_->serverConfig() != shown_) {
        shown_ = state_->serverConfig();
        state_->saveConfig();
    }
    emit configChanged();
    // customIPRowVisible depends on the configured host as well, but is announced by this signal.
    emit customIPChanged();
}

// `change` runs twice, first on a copy to see whether it has any effect, then on the real record.
// It must therefore give the same result both times: work out random or one-time values before the
// call and capture them.
void SettingsScreen::modify(const std::function<void(ServerConfig&)>& change) {
    if (!state_) return;
    ServerConfig next = state_->serverConfig();
    change(next);
    if (next == state_->serverConfig()) return;
    state_->modifyServerConfig(change);
}

bool SettingsScreen::showRequestLog() const { return state_ && !state_->apiRequestLogs().isEmpty(); }

QString SettingsScreen::endpointURL() const { return state_ ? ui::endpointURL(state_->serverConfig()) : QString(); }

bool SettingsScreen::apiEnabled() const { return state_ && state_->serverConfig().apiEnabled; }

void SettingsScreen::setApiEnabled(bool on) {
    modify([on](ServerConfig& c) { c.apiEnabled = on; });
}

int SettingsScreen::port() const { return state_ ? int(state_->serverConfig().port) : 0; }

// Returns true for a valid number even if it is already the stored port, in which case nothing is
// modified.
bool SettingsScreen::submitPort(const QString& text) {
    const std::optional<qint64> port = portFromText(text);
    if (!port) {
        emit configChanged();  // the field shows the stored port again
        return false;
    }
    modify([&](ServerConfig& c) { c.port = *port; });
    return true;
}

int SettingsScreen::bindAddressSelection() const {
    if (!state_) return 0;
    switch (state_->serverConfig().host.kind()) {
    case ServerConfig::HostBinding::Kind::localhost: return 0;
    case ServerConfig::HostBinding::Kind::allInterfaces: return 1;
    case ServerConfig::HostBinding::Kind::custom: return 2;
    }
    return 0;
}

// Segment 2 is the custom address; of the others, 1 means all interfaces and anything else
// localhost.
void SettingsScreen::setBindAddress(int segment) {
    if (segment == 2) {
        useCustomIP_ = true;
        const QString address = customIP_.isEmpty() ? QStringLiteral("0.0.0.0") : customIP_;
        emit customIPChanged();
        modify([&](ServerConfig& c) { c.host = ServerConfig::HostBinding::custom(address); });
        return;
    }
    modify([segment](ServerConfig& c) {
        c.host = segment == 1 ? ServerConfig::HostBinding::allInterfaces() : ServerConfig::HostBinding::localhost();
    });
    // The typed text is kept, so returning to segment 2 binds it again.
    useCustomIP_ = false;
    emit customIPChanged();
}

// Stores the text only; the host changes when applyCustomIP() or setBindAddress(2) runs.
void SettingsScreen::setCustomIP(const QString& text) {
    if (text == customIP_) return;
    customIP_ = text;
    emit customIPChanged();
}

// The flag alone is not enough: the host may become custom through a config change made elsewhere.
bool SettingsScreen::customIPRowVisible() const {
    return useCustomIP_ || (state_ && state_->serverConfig().host.kind() == ServerConfig::HostBinding::Kind::custom);
}

void SettingsScreen::applyCustomIP() {
    const QString address = customIP_;
    modify([&](ServerConfig& c) { c.host = ServerConfig::HostBinding::custom(address); });
}

QString SettingsScreen::hfToken() const { return state_ ? state_->serverConfig().hfToken : QString(); }

void SettingsScreen::setHfToken(const QString& token) {
    modify([&](ServerConfig& c) { c.hfToken = token; });
}

void SettingsScreen::setShowToken(bool show) {
    if (show == showToken_) return;
    showToken_ = show;
    emit showTokenChanged();
}

int SettingsScreen::maxTokens() const { return state_ ? int(state_->serverConfig().maxTokens) : kMinTokens; }
bool SettingsScreen::canIncreaseMaxTokens() const { return maxTokens() < kMaxTokens; }
bool SettingsScreen::canDecreaseMaxTokens() const { return maxTokens() > kMinTokens; }

// Only the sign of `direction` counts. The clamp shortens steps at the ends: 32700 + 256 = 32956
// becomes 32768, and 300 - 256 = 44 becomes 256. Values between steps are not aligned, so 1000
// goes to 1256.
void SettingsScreen::stepMaxTokens(int direction) {
    if (direction == 0 || !state_) return;
    const qint64 current = state_->serverConfig().maxTokens;
    const qint64 next = std::clamp<qint64>(current + (direction > 0 ? kTokenStep : -kTokenStep), kMinTokens, kMaxTokens);
    modify([next](ServerConfig& c) { c.maxTokens = next; });
}

double SettingsScreen::temperature() const { return state_ ? double(state_->serverConfig().temperature) : 0.0; }

void SettingsScreen::setTemperature(double value) {
    // NaN has to be stopped here, since clamping does not bring it into range.
    if (!std::isfinite(value)) return;
    // 0.74 becomes 7.4, rounds to 7 and gives 0.7; 2.6 is clamped to 2.0. Narrowing to float
    // before the comparison in modify() lets slider movements within one step count as no change.
    const float snapped = float(std::round(std::clamp(value, 0.0, 2.0) * 10.0) / 10.0);
    modify([snapped](ServerConfig& c) { c.temperature = snapped; });
}

// Widening a stored 0.7f to double gives about 0.69999999; one decimal hides that.
QString SettingsScreen::temperatureText() const { return ui::fixed(temperature(), 1); }

bool SettingsScreen::hideThinking() const { return state_ && state_->serverConfig().hideThinking; }

void SettingsScreen::setHideThinking(bool on) {
    modify([on](ServerConfig& c) { c.hideThinking = on; });
}

void SettingsScreen::copyEndpoint() {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(endpointURL());
    }
    if (!copiedEndpoint_) {
        copiedEndpoint_ = true;
        emit copiedEndpointChanged();
    }
    // With `this` as context the call is dropped if the screen is destroyed first. Repeated clicks
    // leave several timers pending, and one that finds the mark already cleared does nothing.
    QTimer::singleShot(copyResetMs_, this, [this] {
        if (!copiedEndpoint_) return;
        copiedEndpoint_ = false;
        emit copiedEndpointChanged();
    });
}

QString SettingsScreen::apiKey() const { return state_ ? state_->serverConfig().apiKey : QString(); }

void SettingsScreen::setApiKey(const QString& key) {
    modify([&](ServerConfig& c) { c.apiKey = key; });
}

void SettingsScreen::setShowApiKey(bool show) {
    if (show == showApiKey_) return;
    showApiKey_ = show;
    emit showApiKeyChanged();
}

// The key is drawn before modify() is entered. Drawn inside the change, it would differ between
// the trial copy and the real record.
void SettingsScreen::generateAPIKey() { setApiKey(randomAPIKey()); }

bool SettingsScreen::authRequired() const { return !apiKey().isEmpty(); }

QString SettingsScreen::secretsText() const {
    if (!state_) return {};
    const QString where = state_->secretsLocation();
    // An absolute path stands for the fallback file; other non-empty text is taken as the name of
    // the place and put into the sentence as it is.
    if (where.isEmpty()) return {};
    if (QDir::isAbsolutePath(where))
        return QStringLiteral("No keyring is running: the API key and the HF token are kept in the file %1, "
                              "readable only by you.")
            .arg(QDir::toNativeSeparators(where));
    return QStringLiteral("The API key and the HF token are kept in %1.").arg(where);
}

}  // namespace quorlan::menubar

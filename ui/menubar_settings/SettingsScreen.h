// The settings screen's own state and its Server, Generation and Endpoint cards. Every
// control writes its field of AppState::serverConfig at once; while the screen exists, each
// change of the record (whoever made it) is saved with AppState::saveConfig. The screen never
// starts, stops or rebinds the server: host, port and key apply from its next start.
#pragma once

#include "app/core/AppState.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace quorlan::menubar {

class SettingsScreen : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* state READ stateObject WRITE setStateObject NOTIFY stateChanged)

    // frame
    Q_PROPERTY(bool showRequestLog READ showRequestLog NOTIFY requestLogChanged)
    Q_PROPERTY(QString endpointURL READ endpointURL NOTIFY configChanged)

    // Server card
    Q_PROPERTY(bool apiEnabled READ apiEnabled WRITE setApiEnabled NOTIFY configChanged)
    Q_PROPERTY(int port READ port NOTIFY configChanged)
    Q_PROPERTY(int bindAddressSelection READ bindAddressSelection NOTIFY configChanged)
    Q_PROPERTY(QString customIP READ customIP WRITE setCustomIP NOTIFY customIPChanged)
    Q_PROPERTY(bool customIPRowVisible READ customIPRowVisible NOTIFY customIPChanged)
    Q_PROPERTY(QString hfToken READ hfToken WRITE setHfToken NOTIFY configChanged)
    Q_PROPERTY(bool showToken READ showToken WRITE setShowToken NOTIFY showTokenChanged)

    // Generation card
    Q_PROPERTY(int maxTokens READ maxTokens NOTIFY configChanged)
    Q_PROPERTY(bool canIncreaseMaxTokens READ canIncreaseMaxTokens NOTIFY configChanged)
    Q_PROPERTY(bool canDecreaseMaxTokens READ canDecreaseMaxTokens NOTIFY configChanged)
    Q_PROPERTY(double temperature READ temperature WRITE setTemperature NOTIFY configChanged)
    Q_PROPERTY(QString temperatureText READ temperatureText NOTIFY configChanged)
    Q_PROPERTY(bool hideThinking READ hideThinking WRITE setHideThinking NOTIFY configChanged)

    // Endpoint card
    Q_PROPERTY(bool copiedEndpoint READ copiedEndpoint NOTIFY copiedEndpointChanged)
    Q_PROPERTY(QString apiKey READ apiKey WRITE setApiKey NOTIFY configChanged)
    Q_PROPERTY(bool showApiKey READ showApiKey WRITE setShowApiKey NOTIFY showApiKeyChanged)
    Q_PROPERTY(bool authRequired READ authRequired NOTIFY configChanged)
    // where the API key and the Hugging Face token are kept, for the user to read
    Q_PROPERTY(QString secretsText READ secretsText NOTIFY stateChanged)

public:
    static constexpr int kMinTokens = 256;
    static constexpr int kMaxTokens = 32768;
    static constexpr int kTokenStep = 256;

    explicit SettingsScreen(QObject* parent = nullptr);

    // Shows the screen over `state`: restores the Custom IP text and starts saving changes.
    // Nothing is saved by the first showing.
    void setState(AppState* state);
    AppState* appState() const { return state_; }

    bool showRequestLog() const;
    QString endpointURL() const;

    bool apiEnabled() const;
    void setApiEnabled(bool on);
    int port() const;
    // Applies the port field's text when it is a number from 1 to 65535; false (and the port
    // unchanged) otherwise.
    Q_INVOKABLE bool submitPort(const QString& text);
    // 0 "127.0.0.1", 1 "0.0.0.0", 2 "Custom"
    int bindAddressSelection() const;
    Q_INVOKABLE void setBindAddress(int segment);
    const QString& customIP() const { return customIP_; }
    void setCustomIP(const QString& text);
    bool useCustomIP() const { return useCustomIP_; }
    bool customIPRowVisible() const;
    // Return in the Custom IP field: binds the text exactly as typed.
    Q_INVOKABLE void applyCustomIP();
    QString hfToken() const;
    void setHfToken(const QString& token);
    bool showToken() const { return showToken_; }
    void setShowToken(bool show);

    int maxTokens() const;
    bool canIncreaseMaxTokens() const;
    bool canDecreaseMaxTokens() const;
    // One click of the stepper: +1 up, -1 down, by 256 within 256 to 32768.
    Q_INVOKABLE void stepMaxTokens(int direction);
    double temperature() const;
    // Snapped to steps of 0.1 within 0 to 2.
    void setTemperature(double value);
    QString temperatureText() const;
    bool hideThinking() const;
    void setHideThinking(bool on);

    bool copiedEndpoint() const { return copiedEndpoint_; }
    Q_INVOKABLE void copyEndpoint();
    QString apiKey() const;
    void setApiKey(const QString& key);
    bool showApiKey() const { return showApiKey_; }
    void setShowApiKey(bool show);
    Q_INVOKABLE void generateAPIKey();
    bool authRequired() const;
    // "The API key and the HF token are kept in …": the Secret Service, or the private file
    // the store fell back to.
    QString secretsText() const;

    void setCopyResetInterval(int ms) { copyResetMs_ = ms; }

signals:
    void stateChanged();
    void configChanged();
    void requestLogChanged();
    void customIPChanged();
    void showTokenChanged();
    void showApiKeyChanged();
    void copiedEndpointChanged();

private:
    QObject* stateObject() const { return state_; }
    void setStateObject(QObject* object) { setState(qobject_cast<AppState*>(object)); }
    void configUpdated();
    void modify(const std::function<void(ServerConfig&)>& change);

    QPointer<AppState> state_;
    ServerConfig shown_;  // the record as last saved or first shown
    QString customIP_;
    bool useCustomIP_ = false;
    bool showToken_ = false;
    bool showApiKey_ = false;
    bool copiedEndpoint_ = false;
    int copyResetMs_ = 1500;
};

}  // namespace quorlan::menubar

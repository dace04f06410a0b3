// The model screens' QML loads offscreen without errors and shows what the view models say:
// the empty states, the cards, the card menu, the alerts, the move overlay, the catalogue
// with its sort menu and the download cards.
#include "ModelsTestSupport.h"

#include "ui/InstallScreens.h"

#include <QIcon>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

using namespace quorlan;
using namespace quorlan::test;

namespace {

// How long a wait for an event may take before the test gives up: only a safety net for a
// broken build, never what the test waits for.
constexpr int kPatience = 120000;

// Filled from two sources, the message handler and the engine's warnings signal, and read in
// TearDown, where a single entry fails the test. It is global because a Qt message handler is a
// plain function pointer that cannot capture the fixture.
QStringList gMessages;

// While installed, this takes the place of Qt's own output, so a warning shows up only in the
// failure text of TearDown.
void collect(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtDebugMsg || type == QtInfoMsg) return;
    const QString where = context.file ? QString::fromUtf8(context.file) : QString();
    if (text.contains("XDG_RUNTIME_DIR")) return;
    gMessages.append(where + ": " + text);
}

// Each test gets its own QML engine and window and calls show once to put a screen into them.
// Look-ups then start from screen_, so a test must stop when show returns null.
class Screens : public ScreenRig {
protected:
    void SetUp() override {
        ScreenRig::SetUp();
        // the offscreen platform knows no icon folders of its own
        QIcon::setThemeSearchPaths(QIcon::themeSearchPaths() << "/usr/share/icons");
        QIcon::setThemeName("Adwaita");
        gMessages.clear();
        // Installed before the engine exists, so that complaints from its set-up and from loading
        // the QML are caught as well.
        previous_ = qInstallMessageHandler(collect);
        engine_qml_ = std::make_unique<QQmlEngine>();
        ui::prepareEngine(*engine_qml_);
        engine_qml_->rootContext()->setContextProperty("appState", state_.get());  // Store finds the state here
        // A warning may also come in through the message handler; a duplicate does no harm, as
        // only emptiness is checked.
        QObject::connect(engine_qml_.get(), &QQmlEngine::warnings, [](const QList<QQmlError>& errors) {
            for (const auto& e : errors) gMessages.append(e.toString());
        });
        window_ = std::make_unique<QQuickWindow>();
        window_->resize(1000, 700);
    }
    // The order matters: the screen goes first because it lives in the window and its bindings
    // need the engine. The handler stays until both are gone, so messages raised during
    // destruction count too. Deleting a null screen_ after a failed show does nothing.
    void TearDown() override {
        delete screen_;
        window_.reset();
        engine_qml_.reset();
        qInstallMessageHandler(previous_);
        EXPECT_TRUE(gMessages.isEmpty()) << gMessages.join("\n").toStdString();
        ScreenRig::TearDown();
    }

    QQuickItem* show(const QUrl& url, const QVariantMap& properties) {
        QQmlComponent component(engine_qml_.get(), url);
        EXPECT_TRUE(component.isReady()) << component.errorString().toStdString();
        if (!component.isReady()) return nullptr;
        // Initial properties are in place before creation completes, so required properties are
        // met and bindings do not first run without them.
        QObject* object = component.createWithInitialProperties(properties);
        EXPECT_TRUE(object) << component.errorString().toStdString();
        screen_ = qobject_cast<QQuickItem*>(object);
        if (!screen_) return nullptr;
        // This sets only the visual parent, which puts the item in the window's scene; ownership
        // stays with the fixture, which deletes it in TearDown.
        screen_->setParentItem(window_->contentItem());
        screen_->setSize(QSizeF(window_->width(), window_->height()));
        window_->show();
        pumpFor(30);
        return screen_;
    }
    // The first item of that name in the visual tree (delegates have no object parent).
    static QQuickItem* findIn(QQuickItem* item, const QString& name) {
        // Depth first, the item itself before its children, and hidden items are found too. A
        // result therefore says that the item exists, not that it can be seen; use shown for that.
        if (!item) return nullptr;
        if (item->objectName() == name) return item;
        for (QQuickItem* child : item->childItems())
            if (QQuickItem* found = findIn(child, name)) return found;
        return nullptr;
    }
    QQuickItem* find(const char* name) const { return findIn(screen_, QString::fromLatin1(name)); }
    // An open popup of that class: popups show their items in the window's overlay.
    QObject* openPopup(const char* className) const {
        // A popup is not an item itself, but the item it displays has the popup as its QObject
        // parent, so each visited item's parent is tested. The walk starts at the window's content
        // item because the overlay lies outside screen_.
        std::function<QObject*(QQuickItem*)> walk = [&](QQuickItem* item) -> QObject* {
            QObject* owner = item->parent();
            if (owner && owner->inherits(className) && owner->property("opened").toBool()) return owner;
            for (QQuickItem* child : item->childItems())
                if (QObject* found = walk(child)) return found;
            return nullptr;
        };
        return walk(window_->contentItem());
    }
    QObject* viewModel() const { return screen_->property("viewModel").value<QObject*>(); }
    // Visibility includes the ancestors'. A missing item counts as not shown, so a negative check
    // passes whether the item is hidden or was never created.
    static bool shown(QQuickItem* item) { return item && item->isVisible(); }
    // Null gives an empty string, so a failed look-up fails the comparison instead of crashing the
    // test.
    static QString text(QObject* o) { return o ? o->property("text").toString() : QString(); }

    std::unique_ptr<QQmlEngine> engine_qml_;
    std::unique_ptr<QQuickWindow> window_;
    QQuickItem* screen_ = nullptr;
    QtMessageHandler previous_ = nullptr;
};

QUrl screenUrl(const QString& type) { return QUrl("qrc:/qt/qml/Quorlan/Models/" + type + ".qml"); }

QVariantMap services(QObject* engine, QObject* manager, QObject* server = nullptr) {
    QVariantMap m{{"engine", QVariant::fromValue(engine)}, {"modelManager", QVariant::fromValue(manager)}};
    // Left out rather than passed as null, so a screen without such a property is not asked to set
    // it.
    if (server) m.insert("server", QVariant::fromValue(server));
    return m;
}

TEST_F(Screens, ModelsScreenFromEmptyToCardsMenuAlertsAndMoveOverlay) {
    ASSERT_TRUE(show(screenUrl("ModelListView"), services(engine_.get(), manager_.get(), server_.get())));
    EXPECT_TRUE(shown(find("modelsEmptyState")));
    EXPECT_FALSE(shown(find("modelSearch")));

    writeModel(store_ / "mlx-community/Qwen3-4B-4bit");
    writeModel(store_ / "org/Tiny-bf16");
    writeFile(store_ / "org/Tiny-bf16/tokenizer_config.json", "{}");
    manager_->scanModels();
    pumpFor(30);
    EXPECT_FALSE(shown(find("modelsEmptyState")));
    EXPECT_TRUE(shown(find("modelSearch")));
    auto* list = find("modelList");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->property("count").toInt(), 2);
    EXPECT_TRUE(shown(find("filterChips")));

    // the card menu opens (and closes) without complaint
    auto* menuButton = find("menuButton");
    ASSERT_TRUE(menuButton);
    // Emits the signal directly, without mouse events, so the button's position and what covers it
    // play no part.
    QMetaObject::invokeMethod(menuButton, "clicked");
    pumpFor(30);
    QObject* menu = openPopup("QQuickMenu");
    ASSERT_TRUE(menu) << "no open menu";
    QMetaObject::invokeMethod(menu, "close");
    pumpFor(30);

    // a large model asks first
    state_->setSystemMemoryTotal(1000);
    QMetaObject::invokeMethod(viewModel(), "startModel", Q_ARG(QString, "org/Tiny-bf16"));
    pumpFor(30);
    auto* warning = screen_->findChild<QObject*>("memoryWarningAlert");
    ASSERT_TRUE(warning);
    // A popup is opened only once its enter transition has finished, but visible from the start,
    // so either will do.
    EXPECT_TRUE(warning->property("opened").toBool() || warning->property("visible").toBool());
    QMetaObject::invokeMethod(warning, "close");
    pumpFor(30);
    EXPECT_FALSE(viewModel()->property("showMemoryWarning").toBool());
    // Closing the alert must count as a refusal: no load may have reached the runtime.
    EXPECT_TRUE(runtime_->loadCalls().empty());

    // the overlay covers the list while a move runs
    MoveProgress& progress = manager_->moveProgress();
    progress.setModelName("Qwen3-4B-4bit");
    progress.setBytesTotal(2000);
    manager_->moveProgressBridge().addBytes(1000);
    manager_->moveProgressBridge().setCurrentFile("model.safetensors");
    // Set last, so the overlay appears with its name and sizes already filled in.
    progress.setIsMoving(true);
    pumpFor(350);
    auto* headline = find("moveHeadline");
    ASSERT_TRUE(headline);
    EXPECT_EQ(text(headline), QString("Moving Qwen3-4B-4bit") + QChar(0x2026));
    EXPECT_EQ(text(find("moveBytes")), "1 KB / 2 KB");
    EXPECT_EQ(text(find("moveFile")), "model.safetensors");
    // 1000 of 2000 bytes gives 0.5.
    EXPECT_DOUBLE_EQ(find("moveProgressBar")->property("value").toDouble(), 0.5);
    progress.reset();
    pumpFor(30);
    // Checked with find alone: the overlay must be gone from the item tree, not just hidden.
    EXPECT_FALSE(find("moveHeadline"));
}

TEST_F(Screens, BrowseScreenListsTheCatalogueAndSorts) {
    addHubModel("mlx-community/Qwen3-4B-4bit", 5000, 2362232012);
    addHubModel("mlx-community/Llama-3.2-1B-Instruct-4bit", 9000, 700000000);
    // The cast comes before the shift because 200 << 30 does not fit in a 32-bit int.
    addHubModel("mlx-community/Huge-405B", 100, int64_t(200) << 30);
    // The 200 GiB model exceeds the 16 GiB of memory set below, and the count of 3 needs it
    // listed.
    state_->modifyServerConfig([](ServerConfig& c) { c.hideOversizedModels = false; });
    state_->setSystemMemory(int64_t(16) << 30);
    // the screen's catalogue client goes to the Hub's address of the environment
    setenv("HF_ENDPOINT", hub_.url().c_str(), 1);
    ASSERT_TRUE(show(screenUrl("BrowseModelsView"), services(engine_.get(), manager_.get())));
    // Removed at once, so an early return from a later assertion cannot leave it set for the next
    // test.
    unsetenv("HF_ENDPOINT");
    ASSERT_TRUE(pumpUntil([&] { return shown(find("catalogList")) && find("catalogList")->property("count").toInt() == 3; }, kPatience));
    EXPECT_EQ(text(find("catalogTitle")), "Popular MLX Models");
    EXPECT_EQ(text(find("catalogCount")), "3 models");
    EXPECT_EQ(find("sortButton")->property("label").toString(), "Downloads");

    // Downloads is already the active sort, so choosing it again reverses the direction and the
    // chevron points up.
    QMetaObject::invokeMethod(viewModel(), "selectSort", Q_ARG(QString, "Downloads"));
    pumpFor(30);
    EXPECT_EQ(find("sortButton")->property("chevron").toString(), "chevron.up");
    QMetaObject::invokeMethod(find("sortButton"), "clicked");
    pumpFor(30);
    auto* sortMenu = screen_->findChild<QObject*>("sortMenu");
    ASSERT_TRUE(sortMenu);
    EXPECT_TRUE(sortMenu->property("opened").toBool() || sortMenu->property("visible").toBool());
    QMetaObject::invokeMethod(sortMenu, "close");

    // a search that finds nothing shows the placeholder
    viewModel()->setProperty("searchText", "zzz-nothing");
    QMetaObject::invokeMethod(viewModel(), "submitSearch");
    ASSERT_TRUE(pumpUntil([&] { return shown(find("noResultsView")); }, kPatience));

    // the Hub unreachable with nothing held: the error view with Retry
    hub_.setForcedStatus(503);
    // The forced status is set before this change, so the load that follows it fails.
    viewModel()->setProperty("searchText", "");
    ASSERT_TRUE(pumpUntil([&] { return shown(find("errorView")); }, kPatience));
    EXPECT_TRUE(shown(find("retryButton")));
    hub_.setForcedStatus(0);
}

TEST_F(Screens, DownloadsScreenShowsCardsAndTheEmptyState) {
    // No properties are passed: this screen gets its state through the appState context property.
    ASSERT_TRUE(show(screenUrl("DownloadsView"), {}));
    EXPECT_TRUE(shown(find("downloadsEmptyState")));
    ActiveDownload d = ActiveDownload::starting("mlx-community/Qwen3-4B-4bit");
    // The percentage comes from this field, not from the byte counts, and is cut rather than
    // rounded: 42.9 shows as 42%.
    d.progress = 0.429;
    d.bytesDownloaded = 1000000;
    d.totalBytes = 2331000000;
    // The remaining 2,330,000,000 bytes at this rate take about 186 seconds, shown as ~3m.
    d.rollingBytesPerSecond = 12500000;
    state_->modifyActiveDownloads([&](auto& all) { all.insert(d.id, d); });
    pumpFor(30);
    EXPECT_FALSE(shown(find("downloadsEmptyState")));
    EXPECT_EQ(text(find("downloadPercent")), "42%");
    EXPECT_EQ(text(find("downloadSpeed")), "12.5 MB/s");
    EXPECT_EQ(text(find("downloadEta")), "~3m left");

    // Starts from another destination, so the final check proves that the click changed it.
    state_->setSelectedNavigation(NavigationItem::downloads);
    state_->modifyActiveDownloads([&](auto& all) { all.clear(); });
    pumpFor(30);
    auto* button = find("emptyStateButton");
    ASSERT_TRUE(shown(button));
    QMetaObject::invokeMethod(button, "clicked");
    EXPECT_EQ(state_->selectedNavigation(), NavigationItem::browse);
}

}  // namespace

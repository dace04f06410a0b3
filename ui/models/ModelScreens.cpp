#include "ui/models/ModelScreens.h"

#include "ui/models/BrowseModelsViewModel.h"
#include "ui/models/DownloadsViewModel.h"
#include "ui/models/ModelListViewModel.h"
#include "ui/models/MoveProgressOverlayModel.h"

#include <QQmlEngine>

static void initModelScreensResources() {
    Q_INIT_RESOURCE(models);
    Q_INIT_RESOURCE(interim);
}

namespace quorlan::models {

void registerModelScreenTypes() {
    static const bool registered = [] {
        initModelScreensResources();
        const char* uri = "Quorlan.Models";
        qmlRegisterType<ModelListViewModel>(uri, 1, 0, "ModelListViewModel");
        qmlRegisterType<BrowseModelsViewModel>(uri, 1, 0, "BrowseModelsViewModel");
        qmlRegisterType<DownloadsViewModel>(uri, 1, 0, "DownloadsViewModel");
        qmlRegisterType<MoveProgressOverlayModel>(uri, 1, 0, "MoveProgressOverlayModel");
        qmlRegisterUncreatableType<RowsModel>(uri, 1, 0, "RowsModel", QStringLiteral("made by the view models"));
        return true;
    }();
    (void)registered;
}

QUrl modelListViewUrl() { return QUrl(QStringLiteral("qrc:/ui/models/ModelListView.qml")); }
QUrl browseModelsViewUrl() { return QUrl(QStringLiteral("qrc:/ui/models/BrowseModelsView.qml")); }
QUrl downloadsViewUrl() { return QUrl(QStringLiteral("qrc:/ui/models/DownloadsView.qml")); }

}  // namespace quorlan::models

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlan.Common
import Quorlan.Models

// The Browse section: the popular MLX models of the Hugging Face catalogue, or the results of a
// search, rated against this machine's memory, sorted, with one Get button per entry.
Item {
    id: root
    objectName: "browseModelsView"
    property QtObject engine
    property QtObject modelManager

    BrowseModelsViewModel {
        id: vm
        appState: Store.state
        engine: root.engine
        modelManager: root.modelManager
    }
    property alias viewModel: vm

    Component.onCompleted: vm.appeared()

    ScreenHeader {
        id: header
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        title: "Browse"

        SearchField {
            objectName: "catalogSearch"
            implicitWidth: 310
            placeholderText: "Search MLX models on HuggingFace\u2026"
            text: vm.searchText
            onTextEdited: vm.searchText = text
            onAccepted: vm.submitSearch()
        }
    }

    Item {
        id: body
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: header.bottom
        anchors.bottom: parent.bottom

        Column {
            objectName: "searchingView"
            visible: vm.content === "searching"
            anchors.centerIn: parent
            spacing: 14
            BusyIndicator {
                anchors.horizontalCenter: parent.horizontalCenter
                running: parent.visible
                implicitWidth: 40
                implicitHeight: 40
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Searching HuggingFace\u2026"
                color: Theme.secondary
                font.pixelSize: Theme.body
            }
        }

        Column {
            objectName: "errorView"
            visible: vm.content === "error"
            anchors.centerIn: parent
            width: Math.min(parent.width - 80, 420)
            spacing: 12
            SysIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                name: "wifi.slash"
                size: 36
                color: Theme.secondary
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Couldn't reach HuggingFace"
                color: Theme.text
                font.pixelSize: Theme.title3
                font.weight: Font.DemiBold
            }
            Label {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: vm.errorMessage
                wrapMode: Text.Wrap
                font.pixelSize: Theme.caption
                color: Theme.secondary
            }
            AccentButton {
                objectName: "retryButton"
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Retry"
                onClicked: vm.retry()
            }
        }

        Column {
            objectName: "noResultsView"
            visible: vm.content === "noResults"
            anchors.centerIn: parent
            width: Math.min(parent.width - 80, 420)
            spacing: 8
            SysIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                name: "magnifyingglass"
                size: 36
                color: Theme.tertiary
            }
            Label {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "No Results for \u201c" + vm.searchText + "\u201d"
                color: Theme.text
                elide: Text.ElideMiddle
                font.pixelSize: Theme.title3
                font.weight: Font.DemiBold
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Check the spelling or try a new search."
                font.pixelSize: Theme.subheadline
                color: Theme.secondary
            }
        }

        ListView {
            id: list
            objectName: "catalogList"
            visible: vm.content === "list"
            anchors.fill: parent
            clip: true
            spacing: 8
            model: vm.cards
            boundsBehavior: Flickable.StopAtBounds
            // a list longer than the screen always shows where it is
            ScrollBar.vertical: ScrollBar {
                objectName: "catalogScrollBar"
                policy: list.contentHeight > list.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
            }

            header: Item {
                width: list.width
                height: 48
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 20
                    anchors.rightMargin: 20
                    anchors.topMargin: 8
                    spacing: 10
                    Label {
                        objectName: "catalogTitle"
                        text: vm.title
                        color: Theme.text
                        font.pixelSize: Theme.headline
                        font.weight: Font.DemiBold
                    }
                    Item { Layout.fillWidth: true }
                    Label {
                        objectName: "catalogCount"
                        text: vm.countText
                        font.pixelSize: Theme.caption
                        color: Theme.tertiary
                    }
                    SortMenuButton {
                        objectName: "sortButton"
                        label: vm.sortLabel
                        chevron: vm.sortChevron
                        options: vm.sortOptions
                        onOptionChosen: (option) => vm.selectSort(option)
                    }
                }
            }
            footer: Item { width: list.width; height: 16 }

            delegate: Item {
                id: slot
                width: list.width
                height: card.implicitHeight
                required property var model
                BrowseModelCard {
                    id: card
                    x: 8
                    width: slot.width - 16
                    modelId: slot.model.modelId
                    modelName: slot.model.modelName
                    authorName: slot.model.authorName
                    downloadsText: slot.model.downloadsText
                    likesText: slot.model.likesText
                    sizeText: slot.model.sizeText
                    fit: slot.model.fit
                    isInstalled: slot.model.isInstalled
                    isDownloading: slot.model.isDownloading
                    downloadProgress: slot.model.downloadProgress
                    percentText: slot.model.percentText
                    onDownload: vm.startDownload(modelId)
                }
            }
        }
    }

    // a download that failed, here or after the screen that started it had gone
    DownloadFailureNotice {
        id: failure
        appState: Store.state
    }
    AlertDialog {
        objectName: "downloadErrorAlert"
        title: "Download Failed"
        message: failure.message
        shown: failure.message.length > 0
        onDismissed: failure.dismiss()
        onAcceptPressed: failure.dismiss()
    }
}

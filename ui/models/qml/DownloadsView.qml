import QtQuick
import QtQuick.Controls
import Quorlan.Common
import Quorlan.Models

// The Downloads section: the running downloads, newest first, refreshed every second; an
// empty state leading to Browse when there are none.
Item {
    id: root
    objectName: "downloadsView"

    DownloadsViewModel {
        id: vm
        appState: Store.state
    }
    property alias viewModel: vm

    ScreenHeader {
        id: header
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        title: "Downloads"
    }

    Item {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: header.bottom
        anchors.bottom: parent.bottom

        EmptyState {
            objectName: "downloadsEmptyState"
            anchors.fill: parent
            visible: vm.isEmpty
            systemImage: "arrow.down.circle"
            title: "No Active Downloads"
            message: "Models you download from Browse\nwill appear here."
            buttonText: "Browse Models"
            onButtonClicked: vm.showBrowse()
        }

        ListView {
            id: list
            objectName: "downloadList"
            visible: !vm.isEmpty
            anchors.fill: parent
            clip: true
            spacing: 12
            model: vm.cards
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            header: Item { width: list.width; height: 16 }
            footer: Item { width: list.width; height: 16 }
            delegate: Item {
                id: slot
                width: list.width
                height: card.implicitHeight
                required property var model
                DownloadCard {
                    id: card
                    x: 16
                    width: slot.width - 32
                    repoId: slot.model.id
                    modelName: slot.model.modelName
                    progress: slot.model.progress
                    percentText: slot.model.percentText
                    bytesText: slot.model.bytesText
                    speedText: slot.model.speedText
                    etaText: slot.model.etaText
                    elapsedText: slot.model.elapsedText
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

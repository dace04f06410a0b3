import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlan.Common
import Quorlan.Models

// The Models section: the installed models as cards under a search field and filter chips,
// with load (after a memory warning for large models), stop, delete and move.
Item {
    id: root
    objectName: "modelListView"
    property QtObject engine
    property QtObject modelManager
    property QtObject server

    ModelListViewModel {
        id: vm
        appState: Store.state
        engine: root.engine
        modelManager: root.modelManager
        server: root.server
    }
    property alias viewModel: vm

    ScreenHeader {
        id: header
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        title: "Models"

        SearchField {
            objectName: "modelSearch"
            visible: !vm.isEmpty
            placeholderText: "Filter models\u2026"
            text: vm.searchText
            onTextEdited: vm.searchText = text
        }
        ToolbarButton {
            objectName: "refreshButton"
            systemImage: "arrow.clockwise"
            onClicked: vm.refresh()
        }
    }

    Item {
        id: body
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: header.bottom
        anchors.bottom: parent.bottom

        EmptyState {
            objectName: "modelsEmptyState"
            anchors.fill: parent
            visible: vm.isEmpty
            systemImage: "cube.box"
            title: "No Models Yet"
            message: "Browse and download MLX models\nfrom HuggingFace to get started."
            buttonText: "Browse Models"
            onButtonClicked: vm.showBrowse()
        }

        ListView {
            id: list
            objectName: "modelList"
            anchors.fill: parent
            visible: !vm.isEmpty
            clip: true
            spacing: 8
            model: vm.cards
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            header: Item {
                width: list.width
                height: chipsBar.visible ? chipsBar.implicitHeight + 16 : 16
                FilterChipsBar {
                    id: chipsBar
                    objectName: "filterChips"
                    visible: vm.showChips
                    width: parent.width
                    height: implicitHeight
                    chips: vm.chips
                    onToggleLocation: (location) => vm.toggleLocation(location)
                    onToggleTag: (tag) => vm.toggleTag(tag)
                }
            }
            footer: Item { width: list.width; height: 16 }

            delegate: Item {
                id: slot
                width: list.width
                height: card.implicitHeight
                required property var model

                ModelCard {
                    id: card
                    x: 16
                    width: slot.width - 32
                    repoId: slot.model.repoId
                    displayName: slot.model.displayName
                    quantization: slot.model.quantization
                    quantColor: slot.model.quantColor
                    isActive: slot.model.isActive
                    isHovered: slot.model.isHovered
                    tags: slot.model.tags
                    author: slot.model.author
                    sizeText: slot.model.sizeText
                    memoryText: slot.model.memoryText
                    storageLocation: slot.model.storageLocation
                    lastModifiedText: slot.model.lastModifiedText
                    downloadsText: slot.model.downloadsText
                    likesText: slot.model.likesText
                    loadDisabled: slot.model.loadDisabled
                    showLoadMenuEntry: slot.model.showLoadMenuEntry
                    moveDestinations: slot.model.moveDestinations
                    showMoveMenu: slot.model.showMoveMenu
                    moveEnabled: slot.model.moveEnabled

                    onHoverChanged: (hovered) => {
                        if (hovered)
                            vm.hoveredModelId = repoId
                        else if (vm.hoveredModelId === repoId)
                            vm.hoveredModelId = ""
                    }
                    onStart: vm.startModel(repoId)
                    onStop: vm.stopModel()
                    onDeleteRequested: vm.requestDelete(repoId)
                    onMoveRequested: (path) => vm.moveModel(repoId, path)
                    onShowInFolder: vm.showInFinder(repoId)
                    onCopyModelId: vm.copyModelId(repoId)
                }
            }
        }

        Loader {
            objectName: "moveOverlay"
            anchors.fill: parent
            active: vm.isMoving && root.modelManager !== null
            sourceComponent: MoveProgressOverlay { modelManager: root.modelManager }
        }
    }

    AlertDialog {
        objectName: "loadErrorAlert"
        title: "Error Loading Model"
        message: vm.loadError
        shown: vm.hasLoadError
        onDismissed: vm.dismissLoadError()
        onAcceptPressed: vm.dismissLoadError()
    }
    AlertDialog {
        objectName: "memoryWarningAlert"
        title: "Memory Warning"
        message: vm.memoryWarningText
        acceptText: "Load Anyway"
        cancelText: "Cancel"
        shown: vm.showMemoryWarning
        onAcceptPressed: vm.loadAnyway()
        onDismissed: vm.cancelMemoryWarning()
    }
    AlertDialog {
        objectName: "deleteAlert"
        title: "Delete Model"
        message: vm.deleteConfirmText
        acceptText: "Delete"
        cancelText: "Cancel"
        destructive: true
        shown: vm.showDeleteConfirm
        onAcceptPressed: vm.confirmDelete()
        onDismissed: vm.cancelDelete()
    }
    AlertDialog {
        objectName: "moveErrorAlert"
        title: "Error Moving Model"
        message: vm.moveError
        shown: vm.hasMoveError
        onDismissed: vm.dismissMoveError()
        onAcceptPressed: vm.dismissMoveError()
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Quorlan.Common

// A window with a sidebar and one of the model screens, for looking at them.
ApplicationWindow {
    id: window
    width: 1280
    height: 800
    visible: true
    title: "Quorlan"
    color: Theme.content

    property string section: previewScreen

    readonly property var sections: [
        ["models", "Models", "cube.box.fill"], ["chat", "Chat", "bubble.left.and.text.bubble.right"],
        ["browse", "Browse", "sparkle.magnifyingglass"], ["downloads", "Downloads", "arrow.down.circle"],
        ["settings", "Settings", "gearshape"]]

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            Layout.fillHeight: true
            Layout.preferredWidth: 220
            color: Theme.sidebar
            Column {
                anchors.fill: parent
                anchors.margins: 10
                anchors.topMargin: 14
                spacing: 2
                Repeater {
                    model: window.sections
                    delegate: Rectangle {
                        required property var modelData
                        width: parent.width
                        height: 30
                        radius: 6
                        color: window.section === modelData[0] ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.18) : "transparent"
                        Row {
                            anchors.verticalCenter: parent.verticalCenter
                            x: 10
                            spacing: 9
                            SysIcon { name: modelData[2]; size: 16; anchors.verticalCenter: parent.verticalCenter }
                            Label { text: modelData[1]; font.pixelSize: Theme.body; anchors.verticalCenter: parent.verticalCenter }
                        }
                        MouseArea { anchors.fill: parent; onClicked: window.section = modelData[0] }
                    }
                }
            }
        }
        Rectangle { Layout.fillHeight: true; width: 1; color: Theme.separator }

        Loader {
            id: screen
            Layout.fillWidth: true
            Layout.fillHeight: true
            source: window.section === "browse" ? "qrc:/ui/models/BrowseModelsView.qml"
                  : window.section === "downloads" ? "qrc:/ui/models/DownloadsView.qml"
                  : "qrc:/ui/models/ModelListView.qml"
            onLoaded: {
                if (item.hasOwnProperty("engine")) item.engine = previewEngine
                if (item.hasOwnProperty("modelManager")) item.modelManager = previewManager
                if (item.hasOwnProperty("server")) item.server = previewServer
                alertTimer.start()
            }
        }
    }

    Timer {
        id: alertTimer
        interval: 400
        onTriggered: {
            if (!screen.item) return
            const vm = screen.item.viewModel
            if (window.section === "browse" && previewGet.length > 0)
                vm.startDownload(previewGet)
            if (window.section !== "models") return
            if (previewAlert === "memory") {
                appState.systemMemoryTotal = 8 * 1073741824
                vm.startModel("mlx-community/Mistral-7B-Instruct-v0.3-8bit")
            } else if (previewAlert === "delete") {
                vm.requestDelete("mlx-community/Qwen3-8B-4bit")
            }
        }
    }
}

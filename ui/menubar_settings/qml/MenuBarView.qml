import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Quorlan.Common
import Quorlan.MenubarSettings

// The tray panel: server status, the loaded model with its endpoint, the action row and
// model picker, running downloads, recent chats, and the Open and Quit buttons.
Item {
    id: root
    objectName: "menuBarView"
    property QtObject engine: null
    property QtObject server: null
    property QtObject modelManager: null
    property QtObject updater: null

    implicitWidth: 320
    implicitHeight: column.implicitHeight
    Component.onCompleted: Theme.adoptSystemPalette(root)

    readonly property color dotColor: panel.statusKind === "running" ? Theme.green
                                    : panel.statusKind === "error" ? Theme.red
                                    : panel.statusKind === "starting" ? Theme.orange
                                    : Theme.grey
    readonly property color blue: "#3478f6"

    MenuBarModel {
        id: panel
        state: Store.state
        engine: root.engine
        server: root.server
        shell: typeof shell !== "undefined" ? shell : null
    }

    // The panel window follows the content's height.
    Binding {
        target: root.Window.window
        property: "height"
        value: Math.ceil(root.implicitHeight) + 2
        when: root.Window.window !== null && root.Window.window.objectName === "panel"
    }

    ColumnLayout {
        id: column
        width: 320
        spacing: 0

        // header
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 14
            Layout.rightMargin: 14
            Layout.topMargin: 12
            Layout.bottomMargin: 8
            spacing: 8
            SysIcon { name: "cube.box.fill"; size: 14; color: Theme.accent }
            Text {
                text: "Quorlan"
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: Theme.text
            }
            Item { Layout.fillWidth: true }
            Rectangle {
                objectName: "statusPill"
                implicitWidth: pill.implicitWidth + 14
                implicitHeight: pill.implicitHeight + 6
                radius: height / 2
                color: Theme.fill
                border.width: 1
                border.color: Theme.separator
                Row {
                    id: pill
                    anchors.centerIn: parent
                    spacing: 4
                    Rectangle {
                        objectName: "statusDot"
                        anchors.verticalCenter: parent.verticalCenter
                        width: 6; height: 6; radius: 3
                        color: root.dotColor
                    }
                    Text {
                        objectName: "statusText"
                        text: panel.statusText
                        font.pixelSize: 10
                        font.weight: Font.Medium
                        color: Theme.secondary
                    }
                }
            }
        }

        // why the server is not running, where the status is shown
        RowLayout {
            objectName: "serverErrorRow"
            visible: panel.serverErrorText.length > 0
            Layout.fillWidth: true
            Layout.leftMargin: 14
            Layout.rightMargin: 14
            Layout.bottomMargin: 8
            spacing: 6
            SysIcon {
                Layout.alignment: Qt.AlignTop
                name: "exclamationmark.triangle.fill"
                size: 11
                color: Theme.red
            }
            Text {
                objectName: "serverErrorText"
                Layout.fillWidth: true
                text: panel.serverErrorText
                font.pixelSize: 10
                color: Theme.red
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
            }
        }

        // model section: the active model, the loading row or the no-model row
        PanelGlass {
            objectName: "activeModelCard"
            visible: panel.modelSection === "active"
            Layout.fillWidth: true
            Layout.leftMargin: 10
            Layout.rightMargin: 10
            implicitHeight: card.implicitHeight + 16
            tint: Theme.accent
            tintOpacity: 0.05
            ColumnLayout {
                id: card
                anchors.fill: parent
                anchors.margins: 8
                spacing: 6
                RowLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    Rectangle {
                        implicitWidth: 22; implicitHeight: 22; radius: 5
                        color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.12)
                        SysIcon { anchors.centerIn: parent; name: "bolt.fill"; size: 11; color: Theme.accent }
                    }
                    ColumnLayout {
                        spacing: 0
                        Layout.fillWidth: true
                        Text {
                            objectName: "modelName"
                            text: panel.activeModelShortName
                            font.pixelSize: 11
                            font.weight: Font.DemiBold
                            color: Theme.text
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            Layout.fillWidth: true
                        }
                        Text {
                            objectName: "portText"
                            visible: panel.serving
                            text: panel.portText
                            font.pixelSize: 10
                            font.family: Theme.monospace
                            color: Theme.secondary
                        }
                    }
                    Text {
                        objectName: "rateText"
                        visible: panel.rateText.length > 0
                        text: panel.rateText
                        font.pixelSize: 10
                        font.weight: Font.Medium
                        font.family: Theme.monospace
                        color: Theme.secondary
                    }
                }
                AbstractButton {
                    id: endpointChip
                    objectName: "endpointChip"
                    visible: panel.serving
                    Layout.fillWidth: true
                    hoverEnabled: true
                    implicitHeight: chipRow.implicitHeight + 8
                    onClicked: panel.copyEndpoint()
                    background: Rectangle {
                        radius: 5
                        color: endpointChip.hovered ? Theme.tertiaryFill : Theme.fill
                    }
                    contentItem: RowLayout {
                        id: chipRow
                        spacing: 4
                        Text {
                            Layout.leftMargin: 8
                            Layout.fillWidth: true
                            text: panel.endpointURL
                            font.pixelSize: 10
                            font.weight: Font.Medium
                            font.family: Theme.monospace
                            color: Theme.text
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                        SysIcon {
                            objectName: "copyIcon"
                            Layout.rightMargin: 8
                            name: panel.copiedEndpoint ? "checkmark" : "doc.on.doc"
                            size: 10
                            color: panel.copiedEndpoint ? Theme.green : Theme.tertiary
                        }
                    }
                }
                RowLayout {
                    spacing: 12
                    Layout.minimumHeight: 14
                    Row {
                        objectName: "memoryChip"
                        visible: panel.memoryText.length > 0
                        spacing: 4
                        SysIcon { anchors.verticalCenter: parent.verticalCenter; name: "memorychip"; size: 10; color: Theme.secondary }
                        Text {
                            text: panel.memoryText
                            font.pixelSize: 10; font.weight: Font.Medium; font.family: Theme.monospace
                            color: Theme.secondary
                        }
                    }
                    Row {
                        objectName: "tokenChip"
                        visible: panel.tokenText.length > 0
                        spacing: 4
                        SysIcon { anchors.verticalCenter: parent.verticalCenter; name: "textformat.123"; size: 10; color: Theme.secondary }
                        Text {
                            text: panel.tokenText
                            font.pixelSize: 10; font.weight: Font.Medium; font.family: Theme.monospace
                            color: Theme.secondary
                        }
                    }
                }
            }
        }
        PanelGlass {
            objectName: "loadingRow"
            visible: panel.modelSection === "loading"
            Layout.fillWidth: true
            Layout.leftMargin: 10
            Layout.rightMargin: 10
            implicitHeight: loadingLine.implicitHeight + 16
            RowLayout {
                id: loadingLine
                anchors.fill: parent
                anchors.margins: 8
                spacing: 8
                Spinner { running: loadingLine.visible }
                Text {
                    text: panel.loadingText
                    font.pixelSize: 11
                    color: Theme.secondary
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    Layout.fillWidth: true
                }
            }
        }
        RowLayout {
            objectName: "noModelRow"
            visible: panel.modelSection === "none"
            Layout.fillWidth: true
            Layout.leftMargin: 18
            Layout.rightMargin: 18
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            spacing: 6
            SysIcon { name: "moon.zzz"; size: 12; color: Theme.tertiary }
            Text {
                text: "No model loaded"
                font.pixelSize: 11
                color: Theme.secondary
                Layout.fillWidth: true
            }
        }

        // action row
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 10
            Layout.rightMargin: 10
            Layout.topMargin: 8
            spacing: 6
            MenuBarAction {
                objectName: "serverButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                symbol: panel.serverIcon
                label: panel.serverCaption
                isActive: panel.serving
                tint: Theme.green
                enabled: panel.canToggleServer
                onClicked: panel.toggleServer()
            }
            MenuBarAction {
                objectName: "modelsButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                symbol: "cube.box.fill"
                label: panel.modelsCaption
                isActive: panel.showModelPicker
                tint: root.blue
                enabled: panel.hasInstalledModels
                onClicked: panel.toggleModelPicker()
            }
            MenuBarAction {
                objectName: "stopButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                symbol: "stop.fill"
                label: "Stop"
                tint: Theme.red
                enabled: panel.canStop
                onClicked: panel.stopModel()
            }
        }

        // model picker
        PanelGlass {
            id: picker
            objectName: "modelPicker"
            Layout.fillWidth: true
            Layout.leftMargin: 10
            Layout.rightMargin: 10
            Layout.topMargin: 6 * shown
            property real shown: panel.pickerVisible ? 1 : 0
            Behavior on shown { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }
            visible: shown > 0
            opacity: shown
            clip: true
            implicitHeight: (pickerRows.implicitHeight + 8) * shown
            // Rows that come and go sit in positioners, not layouts: Qt 6.4's layouts keep
            // pointers to a Repeater's deleted rows and crash on their next rearrangement.
            Column {
                id: pickerRows
                y: 4 - (1 - picker.shown) * 12
                width: parent.width
                spacing: 2
                Repeater {
                    model: panel.pickerModels
                    delegate: AbstractButton {
                        id: pickerRow
                        objectName: "pickerRow"
                        required property var modelData
                        width: pickerRows.width
                        hoverEnabled: true
                        implicitHeight: pickerLine.implicitHeight + 10
                        onClicked: panel.selectModel(modelData.repoId)
                        background: Rectangle {
                            anchors.fill: parent
                            anchors.leftMargin: 4
                            anchors.rightMargin: 4
                            radius: 5
                            color: pickerRow.hovered ? Theme.fill : "transparent"
                        }
                        contentItem: RowLayout {
                            id: pickerLine
                            spacing: 8
                            Rectangle {
                                Layout.leftMargin: 8
                                implicitWidth: 7; implicitHeight: 7; radius: 3.5
                                color: pickerRow.modelData.active ? Theme.green : "transparent"
                                border.width: pickerRow.modelData.active ? 0 : 1
                                border.color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.3)
                            }
                            Text {
                                Layout.fillWidth: true
                                text: pickerRow.modelData.name
                                font.pixelSize: 11
                                font.weight: pickerRow.modelData.active ? Font.DemiBold : Font.Normal
                                color: Theme.text
                                elide: Text.ElideRight
                                maximumLineCount: 1
                            }
                            Text {
                                Layout.rightMargin: 8
                                text: pickerRow.modelData.sizeText
                                font.pixelSize: 10
                                font.family: Theme.monospace
                                color: Theme.tertiary
                            }
                        }
                    }
                }
            }
        }

        // downloads
        PanelGlass {
            objectName: "downloadsSection"
            visible: panel.downloads.length > 0
            Layout.fillWidth: true
            Layout.leftMargin: 10
            Layout.rightMargin: 10
            Layout.topMargin: 6
            implicitHeight: downloadRows.implicitHeight + 16
            tint: root.blue
            tintOpacity: 0.05
            Column {
                id: downloadRows
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 8
                spacing: 4
                Repeater {
                    model: panel.downloads
                    delegate: ColumnLayout {
                        required property var modelData
                        width: downloadRows.width
                        spacing: 4
                        RowLayout {
                            spacing: 8
                            Layout.fillWidth: true
                            SysIcon { name: "arrow.down.circle"; size: 11; color: root.blue }
                            Text {
                                Layout.fillWidth: true
                                text: modelData.name
                                font.pixelSize: 10
                                color: Theme.text
                                elide: Text.ElideRight
                                maximumLineCount: 1
                            }
                            Text {
                                text: modelData.percentText
                                font.pixelSize: 10; font.weight: Font.Medium; font.family: Theme.monospace
                                color: Theme.secondary
                            }
                        }
                        Rectangle {
                            Layout.fillWidth: true
                            implicitHeight: 4
                            radius: 2
                            color: Theme.fill
                            Rectangle {
                                width: parent.width * Math.max(0, Math.min(1, modelData.fraction))
                                height: parent.height
                                radius: 2
                                color: root.blue
                            }
                        }
                    }
                }
            }
        }

        // recent chats
        PanelGlass {
            objectName: "recentChats"
            visible: panel.recentChats.length > 0
            Layout.fillWidth: true
            Layout.leftMargin: 10
            Layout.rightMargin: 10
            Layout.topMargin: 6
            implicitHeight: chatRows.implicitHeight + 8
            ColumnLayout {
                id: chatRows
                anchors.fill: parent
                anchors.topMargin: 4
                anchors.bottomMargin: 4
                spacing: 2
                Text {
                    Layout.leftMargin: 8
                    Layout.topMargin: 4
                    text: "Recent Chats"
                    font.pixelSize: 10
                    font.weight: Font.DemiBold
                    color: Theme.secondary
                }
                Column {
                    id: chatList
                    Layout.fillWidth: true
                    spacing: 2
                    Repeater {
                        model: panel.recentChats
                        delegate: AbstractButton {
                            id: chatRow
                            objectName: "recentChatRow"
                            required property var modelData
                            width: chatList.width
                            hoverEnabled: true
                            implicitHeight: chatLine.implicitHeight + 8
                            onClicked: panel.openConversation(modelData.id)
                            background: Rectangle {
                                anchors.fill: parent
                                anchors.leftMargin: 4
                                anchors.rightMargin: 4
                                radius: 5
                                color: chatRow.hovered ? Theme.fill : "transparent"
                            }
                            contentItem: RowLayout {
                                id: chatLine
                                spacing: 6
                                SysIcon { Layout.leftMargin: 8; name: "bubble.left"; size: 10; color: Theme.tertiary }
                                Text {
                                    Layout.fillWidth: true
                                    text: chatRow.modelData.title
                                    font.pixelSize: 11
                                    color: Theme.text
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                }
                                Text {
                                    Layout.rightMargin: 8
                                    text: chatRow.modelData.messageCount
                                    font.pixelSize: 9
                                    font.family: Theme.monospace
                                    color: Theme.tertiary
                                }
                            }
                        }
                    }
                }
            }
        }

        Item { Layout.minimumHeight: 8; Layout.fillHeight: true }

        // footer
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 10
            Layout.rightMargin: 10
            Layout.bottomMargin: 10
            spacing: 6
            ProminentButton {
                objectName: "openButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                implicitHeight: 24
                text: "Open Quorlan"
                font.pixelSize: 11
                onClicked: panel.openMainWindow()
            }
            Button {
                objectName: "quitButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                implicitHeight: 24
                text: "Quit"
                font.pixelSize: 11
                font.weight: Font.Medium
                onClicked: panel.quit()
            }
        }
    }
}

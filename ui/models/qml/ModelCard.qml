import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlan.Common

// One installed model: icon tile, name with badges and tags, facts about the folder, the
// load or stop button and the menu of the other actions. It decides nothing itself: every
// request goes out through a signal.
Rectangle {
    id: card
    property string repoId
    property string displayName
    property string quantization
    property string quantColor
    property bool isActive: false
    property bool isHovered: false
    property var tags: []
    property string author
    property string sizeText
    property string memoryText
    property string storageLocation
    property string lastModifiedText
    property string downloadsText
    property string likesText
    property bool loadDisabled: false
    property bool showLoadMenuEntry: true
    property var moveDestinations: []
    property bool showMoveMenu: false
    property bool moveEnabled: true

    signal start()
    signal stop()
    signal deleteRequested()
    signal moveRequested(string path)
    signal showInFolder()
    signal copyModelId()
    signal hoverChanged(bool hovered)

    implicitHeight: content.implicitHeight + 20
    radius: 10
    color: isActive ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.1)
         : isHovered ? Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.05)
         : Qt.rgba(Theme.base.r, Theme.base.g, Theme.base.b, Theme.dark ? 0.35 : 0.7)
    border.width: 1
    border.color: isActive ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.35) : Theme.separator

    HoverHandler {
        onHoveredChanged: card.hoverChanged(hovered)
    }

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 10
        anchors.bottomMargin: 10
        spacing: 14

        Rectangle {
            Layout.preferredWidth: 42
            Layout.preferredHeight: 42
            radius: 10
            color: card.isActive ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.15)
                                 : Qt.rgba(Theme.tertiary.r, Theme.tertiary.g, Theme.tertiary.b, 0.3 * Theme.tertiary.a)
            SysIcon {
                anchors.centerIn: parent
                name: card.isActive ? "bolt.fill" : "cube.box.fill"
                size: 16
                color: card.isActive ? Theme.accent : Theme.secondary
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4

            RowLayout {
                spacing: 6
                Layout.fillWidth: true
                Label {
                    objectName: "modelName"
                    text: card.displayName
                    color: Theme.text
                    font.pixelSize: Theme.body
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                    Layout.maximumWidth: Math.max(80, card.width * 0.45)
                }
                QuantBadge {
                    visible: card.quantization.length > 0
                    quantization: card.quantization
                    colorName: card.quantColor
                }
                Rectangle {
                    visible: card.isActive
                    implicitWidth: live.implicitWidth + 10
                    implicitHeight: live.implicitHeight + 3
                    radius: height / 2
                    color: Qt.rgba(Theme.green.r, Theme.green.g, Theme.green.b, 0.2)
                    Label {
                        id: live
                        anchors.centerIn: parent
                        text: "LIVE"
                        font.pixelSize: 9
                        font.bold: true
                        color: Theme.green
                    }
                }
                Repeater {
                    model: card.tags
                    delegate: Rectangle {
                        required property string modelData
                        implicitWidth: tagLabel.implicitWidth + 10
                        implicitHeight: tagLabel.implicitHeight + 2
                        radius: height / 2
                        color: Qt.rgba(Theme.text.r, Theme.text.g, Theme.text.b, 0.06)
                        Label {
                            id: tagLabel
                            anchors.centerIn: parent
                            text: modelData
                            font.pixelSize: 10
                            font.weight: Font.Medium
                            color: Theme.secondary
                        }
                    }
                }
                Item { Layout.fillWidth: true }
            }

            Row {
                id: facts
                spacing: 6
                Layout.fillWidth: true
                clip: true

                component Dot: Label {
                    text: "\u00b7"
                    color: Theme.quaternary
                    font.pixelSize: Theme.body
                    anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                }
                component Fact: Label {
                    font.pixelSize: Theme.caption
                    color: Theme.tertiary
                    anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                }
                component FactIcon: SysIcon {
                    size: 10
                    color: Theme.tertiary
                    anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                }

                Fact { text: card.author; color: Theme.secondary }
                Dot {}
                Fact { objectName: "sizeText"; text: card.sizeText }
                Dot { visible: card.memoryText.length > 0 }
                FactIcon { visible: card.memoryText.length > 0; name: "memorychip"; color: Theme.green }
                Fact { visible: card.memoryText.length > 0; text: card.memoryText; color: Theme.green }
                Dot { visible: card.storageLocation.length > 0 }
                FactIcon { visible: card.storageLocation.length > 0; name: "externaldrive" }
                Fact { visible: card.storageLocation.length > 0; text: card.storageLocation }
                Dot { visible: card.lastModifiedText.length > 0 }
                Fact { visible: card.lastModifiedText.length > 0; text: card.lastModifiedText }
                Dot { visible: card.downloadsText.length > 0 }
                FactIcon { visible: card.downloadsText.length > 0; name: "arrow.down.circle" }
                Fact { visible: card.downloadsText.length > 0; text: card.downloadsText }
                FactIcon { visible: card.likesText.length > 0; name: "heart" }
                Fact { visible: card.likesText.length > 0; text: card.likesText }
            }
        }

        Row {
            spacing: 6
            Layout.alignment: Qt.AlignVCenter
            CardActionButton {
                objectName: card.isActive ? "stopButton" : "loadButton"
                systemImage: card.isActive ? "stop.fill" : "arrowshape.up.circle"
                tint: card.isActive ? Theme.red : Theme.accent
                disabled: card.loadDisabled
                tooltip: card.isActive ? "Stop serving" : "Load model"
                onClicked: card.isActive ? card.stop() : card.start()
            }
            CardMenuButton {
                id: menuButton
                objectName: "menuButton"
                onClicked: {
                    const menu = menuComponent.createObject(card)
                    menu.popup(menuButton, 0, menuButton.height + 2)
                }
            }
        }
    }

    Component {
        id: menuComponent
        Menu {
            id: menu
            onClosed: destroy()

            MenuItem {
                id: loadItem
                text: "Load Model"
                icon.source: "image://icon/-/arrowshape.up.circle"
                icon.color: highlighted ? Theme.accentText : Theme.text
                onTriggered: card.start()
            }
            MenuSeparator { id: loadSeparator }
            MenuItem {
                text: "Show in Finder"
                icon.source: "image://icon/-/folder"
                icon.color: highlighted ? Theme.accentText : Theme.text
                onTriggered: card.showInFolder()
            }
            MenuItem {
                text: "Copy Model ID"
                icon.source: "image://icon/-/doc.on.doc"
                icon.color: highlighted ? Theme.accentText : Theme.text
                onTriggered: card.copyModelId()
            }
            Menu {
                id: moveMenu
                title: "Move To\u2026"
                enabled: card.moveEnabled
                Instantiator {
                    model: card.moveDestinations
                    delegate: MenuItem {
                        required property var modelData
                        text: modelData.name
                        icon.source: "image://icon/-/externaldrive"
                        icon.color: highlighted ? Theme.accentText : Theme.text
                        onTriggered: card.moveRequested(modelData.path)
                    }
                    onObjectAdded: (index, object) => moveMenu.insertItem(index, object)
                    onObjectRemoved: (index, object) => moveMenu.removeItem(object)
                }
            }
            MenuSeparator {}
            MenuItem {
                text: "Delete Model\u2026"
                icon.source: "image://icon/-/trash"
                icon.color: highlighted ? Theme.accentText : Theme.red
                palette.text: Theme.red
                onTriggered: card.deleteRequested()
            }

            Component.onCompleted: {
                if (!card.showLoadMenuEntry) {
                    menu.removeItem(loadItem)
                    loadItem.destroy()
                }
                if (!card.showMoveMenu) {
                    menu.removeMenu(moveMenu)
                    return
                }
                // the submenu's entry, which the menu makes itself, gets the symbol too
                for (let i = 0; i < menu.count; ++i) {
                    const item = menu.itemAt(i)
                    if (item && item.subMenu === moveMenu) {
                        item.objectName = "moveMenuItem"
                        item.icon.source = "image://icon/-/arrow.right.doc.on.clipboard"
                        item.icon.color = Qt.binding(() => item.highlighted ? Theme.accentText : Theme.text)
                    }
                }
            }
        }
    }
}

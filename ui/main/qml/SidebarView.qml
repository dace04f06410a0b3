import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlan.Common
import Quorlan.Main

// The sidebar: the sections, then the machine's figures and the model service's state.
Rectangle {
    id: sidebar
    color: Theme.sidebar

    SidebarInfo {
        id: info
        state: Store.state
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ListView {
            id: list
            objectName: "sidebarList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            topMargin: 10
            leftMargin: 10
            rightMargin: 10
            clip: true
            interactive: contentHeight > height
            boundsBehavior: Flickable.StopAtBounds
            // the arrow keys move the selection; Tab reaches the list
            activeFocusOnTab: true
            keyNavigationEnabled: false
            // the focus ring shows for focus from the keyboard, not after a click
            property bool showFocus: false
            property bool focusByMouse: false
            onActiveFocusChanged: showFocus = activeFocus && !focusByMouse
            function step(delta) {
                showFocus = true
                const i = Math.max(0, Math.min(model.length - 1, currentIndex + delta))
                Store.selectedNavigation = model[i].item
            }
            Keys.onUpPressed: step(currentIndex < 0 ? 1 : -1)
            Keys.onDownPressed: step(currentIndex < 0 ? 0 : 1)
            Keys.onPressed: event => {
                if (event.key === Qt.Key_Home) { step(-model.length); event.accepted = true }
                else if (event.key === Qt.Key_End) { step(model.length); event.accepted = true }
            }
            currentIndex: {
                for (let i = 0; i < model.length; ++i)
                    if (model[i].item === Store.selectedNavigation)
                        return i
                return -1
            }
            highlightFollowsCurrentItem: false
            model: [
                { title: "Models", image: "cube.box.fill", item: "models", section: 0 },
                { title: "Chat", image: "bubble.left.and.text.bubble.right", item: "chat", section: 0 },
                { title: "Browse", image: "sparkle.magnifyingglass", item: "browse", section: 0 },
                { title: "Downloads", image: "arrow.down.circle", item: "downloads", section: 0 },
                { title: "Settings", image: "gearshape", item: "settings", section: 1 }
            ]
            delegate: Item {
                id: row
                required property var modelData
                required property int index
                readonly property bool selected: ListView.isCurrentItem
                // the second section stands apart, without a header
                readonly property bool startsSection: index > 0 && list.model[index - 1].section !== modelData.section
                width: list.width - list.leftMargin - list.rightMargin
                height: 30 + (startsSection ? 14 : 0)
                objectName: "sidebarRow_" + modelData.item

                Rectangle {
                    id: background
                    objectName: "sidebarRowBackground"
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    height: 30
                    radius: 6
                    color: row.selected ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, Theme.dark ? 0.35 : 0.2)
                                        : hover.hovered ? Theme.fill : "transparent"
                    // keyboard focus shows as a ring around the selected row
                    border.width: row.selected && list.activeFocus && list.showFocus ? 2 : 0
                    border.color: Theme.accent

                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 8
                        anchors.rightMargin: 8
                        spacing: 8

                        SysIcon {
                            name: row.modelData.image
                            size: 16
                            color: Theme.accent
                            Layout.alignment: Qt.AlignVCenter
                        }
                        Label {
                            text: row.modelData.title
                            font.pixelSize: Theme.body
                            font.weight: row.selected ? Font.DemiBold : Font.Normal
                            color: Theme.text
                            elide: Text.ElideRight
                            Layout.alignment: Qt.AlignVCenter
                        }
                        Item { Layout.fillWidth: true }
                        // the number of downloads running, at the row's trailing edge
                        Rectangle {
                            objectName: "downloadsBadge"
                            visible: row.modelData.item === "downloads" && Store.activeDownloadCount > 0
                            radius: height / 2
                            color: Theme.accent
                            implicitWidth: Math.max(badgeText.implicitWidth + 12, implicitHeight)
                            implicitHeight: badgeText.implicitHeight + 4
                            Layout.alignment: Qt.AlignVCenter
                            Label {
                                id: badgeText
                                anchors.centerIn: parent
                                text: String(Store.activeDownloadCount)
                                color: "white"
                                font.pixelSize: Theme.caption2
                                font.weight: Font.DemiBold
                            }
                        }
                    }

                    HoverHandler { id: hover }
                    TapHandler {
                        onTapped: {
                            list.focusByMouse = true
                            list.forceActiveFocus(Qt.MouseFocusReason)
                            list.focusByMouse = false
                            list.showFocus = false
                            Store.selectedNavigation = row.modelData.item
                        }
                    }
                }
            }
        }

        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.separator }

        SidebarSystemInfo {
            info: info
            Layout.fillWidth: true
        }

        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.separator }

        SidebarStatusStrip {
            info: info
            Layout.fillWidth: true
        }
    }
}

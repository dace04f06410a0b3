import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlan.Common
import Quorlan.MenubarSettings

// The settings screen: one scrolling column of cards. Every control writes its setting at
// once and the screen saves each change.
Item {
    id: root
    objectName: "settingsView"
    property QtObject server: null
    property QtObject updater: null

    SettingsScreen {
        id: screen
        state: Store.state
    }

    ScreenHeader {
        id: header
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        title: "Settings"
    }

    ScrollView {
        id: scroll
        objectName: "settingsScroll"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: header.bottom
        anchors.bottom: parent.bottom
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AsNeeded

        Item {
            implicitWidth: scroll.availableWidth
            implicitHeight: cards.implicitHeight + 48

            ColumnLayout {
                id: cards
                width: scroll.availableWidth - 48
                x: 24
                y: 24
                spacing: 20

                ServerCard { screen: screen; Layout.fillWidth: true }
                GenerationCard { screen: screen; Layout.fillWidth: true }
                PromptsCard { Layout.fillWidth: true }
                EndpointCard { screen: screen; Layout.fillWidth: true }
                UsageCard { id: usage; Layout.fillWidth: true }
                RequestLogCard { usage: usage.usage; visible: screen.showRequestLog; Layout.fillWidth: true }
                StatusCard { Layout.fillWidth: true }
                StorageCard { Layout.fillWidth: true }
                UpdatesCard { updater: root.updater; Layout.fillWidth: true }
            }
        }
    }
}

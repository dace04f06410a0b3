import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlan.Common
import Quorlan.Main

// The server's state as a coloured dot, and the loaded model.
Item {
    id: root
    required property SidebarInfo info
    implicitHeight: row.implicitHeight + 20

    readonly property color statusColor: info.status === "running" ? Theme.green
                                       : info.status === "error" ? Theme.red
                                       : info.status === "starting" ? Theme.orange
                                       : Theme.grey

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 10
        anchors.bottomMargin: 10
        spacing: 8

        Item {
            objectName: "statusDot"
            implicitWidth: 14
            implicitHeight: 14
            Layout.alignment: Qt.AlignVCenter
            Rectangle {
                anchors.fill: parent
                radius: 7
                color: root.statusColor
                opacity: 0.3
            }
            Rectangle {
                anchors.centerIn: parent
                width: 7
                height: 7
                radius: 3.5
                color: root.statusColor
            }
        }

        ColumnLayout {
            spacing: 1
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter

            Label {
                objectName: "progressLine"
                visible: root.info.mode === "progress"
                text: root.info.progressText
                color: Theme.orange
                font.pixelSize: Theme.caption2
                font.weight: Font.Medium
                elide: Text.ElideRight
                maximumLineCount: 1
                Layout.fillWidth: true
            }
            Label {
                objectName: "modelLine"
                visible: root.info.mode === "model"
                text: root.info.modelName
                color: Theme.text
                font.pixelSize: Theme.caption2
                font.weight: Font.Medium
                elide: Text.ElideRight
                maximumLineCount: 1
                Layout.fillWidth: true
            }
            RowLayout {
                visible: root.info.mode === "model"
                spacing: 4
                Label {
                    objectName: "statusLine"
                    text: root.info.statusText
                    color: Theme.secondary
                    font.pixelSize: Theme.caption2
                }
                Label {
                    visible: root.info.memoryText.length > 0
                    text: "\u00B7"
                    color: Theme.quaternary
                    font.pixelSize: Theme.caption2
                }
                Label {
                    objectName: "memoryText"
                    visible: root.info.memoryText.length > 0
                    text: root.info.memoryText
                    color: Theme.secondary
                    font.pixelSize: Theme.caption2
                }
            }
            Label {
                objectName: "noModelLine"
                visible: root.info.mode === "none"
                text: "No model loaded"
                color: Theme.secondary
                font.pixelSize: Theme.caption2
                Layout.fillWidth: true
            }
            // why the server is not running, under the lines above
            Label {
                objectName: "serverErrorLine"
                visible: root.info.errorText.length > 0
                text: root.info.errorText
                color: Theme.red
                font.pixelSize: Theme.caption2
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                Layout.fillWidth: true
                ToolTip.visible: errorHover.hovered && truncated
                ToolTip.text: text
                HoverHandler { id: errorHover }
            }
        }
    }
}

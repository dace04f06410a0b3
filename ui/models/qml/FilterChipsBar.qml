import QtQuick
import QtQuick.Controls
import Quorlan.Common

// The row of filter chips above the model list: storage locations (one at a time), a divider,
// then tags (any number). `chips` are the view model's items; the signals toggle them.
Flickable {
    id: bar
    property var chips: []
    signal toggleLocation(string location)
    signal toggleTag(string tag)

    implicitHeight: row.implicitHeight + 8
    contentWidth: row.implicitWidth + 32
    contentHeight: height
    flickableDirection: Flickable.HorizontalFlick
    boundsBehavior: Flickable.StopAtBounds
    clip: true

    Row {
        id: row
        x: 16
        y: 8
        spacing: 6
        Repeater {
            model: bar.chips
            delegate: Item {
                required property var modelData
                width: modelData.kind === "divider" ? 9 : chip.implicitWidth
                height: chip.implicitHeight
                Rectangle {
                    visible: modelData.kind === "divider"
                    anchors.centerIn: parent
                    width: 1
                    height: 16
                    color: Theme.separator
                }
                FilterChip {
                    id: chip
                    visible: modelData.kind !== "divider"
                    tag: modelData.label
                    isActive: modelData.isActive
                    systemImage: modelData.icon
                    onClicked: modelData.kind === "location" ? bar.toggleLocation(modelData.label) : bar.toggleTag(modelData.label)
                }
            }
        }
    }
}

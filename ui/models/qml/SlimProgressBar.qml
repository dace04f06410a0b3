import QtQuick
import QtQuick.Controls
import Quorlan.Common

// A thin rounded progress bar in the accent colour.
ProgressBar {
    id: bar
    property int thickness: 5
    implicitHeight: thickness
    from: 0
    to: 1

    background: Rectangle {
        implicitWidth: 80
        implicitHeight: bar.thickness
        radius: height / 2
        color: Qt.rgba(Theme.text.r, Theme.text.g, Theme.text.b, 0.1)
    }
    contentItem: Item {
        implicitHeight: bar.thickness
        Rectangle {
            width: Math.max(bar.visualPosition > 0 ? height : 0, bar.visualPosition * parent.width)
            height: parent.height
            radius: height / 2
            color: Theme.accent
        }
    }
}

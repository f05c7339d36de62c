// The network-speed card: the account's notice banner while the proxy is stopped, the speed
// chart while it runs, flipping between them about the vertical axis over 800 ms.
import QtQuick
import Veyra.Widgets
import Veyra.Screens

Item {
    id: flip
    objectName: "networkSpeedCard"
    implicitHeight: 134
    SpeedCardModel { id: speed }
    readonly property bool isStart: speed.isStart
    // The switch value of the chart (1: the chart shown); the banner's is 1 - it.
    property real progress: speed.isStart ? 1 : 0
    property real shown: progress
    clip: true
    onIsStartChanged: {
        flipAnimation.stop()
        flipAnimation.easing.bezierCurve = isStart ? [0.6, -0.28, 0.735, 0.045, 1, 1]
                                                   : [0.265, 0.955, 0.4, 1.28, 1, 1]
        flipAnimation.from = shown
        flipAnimation.to = isStart ? 1 : 0
        flipAnimation.start()
    }
    NumberAnimation {
        id: flipAnimation
        target: flip
        property: "shown"
        duration: 800
        easing.type: Easing.BezierSpline
    }

    // The account's announcement card; an empty card until the account lands.
    CommonCard {
        id: banner
        objectName: "speedBanner"
        width: flip.width
        height: flip.height
        visible: flip.shown < 1
        transform: Matrix4x4 {
            matrix: CardRules.flip(1 - flip.shown, flip.isStart, banner.width, banner.height)
        }
    }
    CommonCard {
        id: chartCard
        objectName: "speedChart"
        width: flip.width
        height: flip.height
        visible: flip.shown > 0
        infoLabel: Texts.networkSpeed
        infoIcon: Icons.glyph(0xECD6)
        pressAction: () => {}
        transform: Matrix4x4 {
            matrix: CardRules.flip(flip.shown, !flip.isStart, chartCard.width, chartCard.height)
        }
        Item {
            anchors.fill: parent
            LineChart {
                objectName: "speedLine"
                anchors.fill: parent
                anchors.topMargin: 16
                // A copy: the painter compares lists, a property reference would alias them.
                chartData: speed.points.slice()
                duration: 0
                filled: true
                color: Theme.primary
            }
            Text {
                objectName: "speedText"
                anchors.right: parent.right
                anchors.rightMargin: 16
                y: -20 - height / 2 + 8
                text: speed.text
                font: Theme.bodySmall
                color: Theme.onSurface
                opacity: 0.8
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}

// The App's page transition (AppPageTransition) for a PageStack: the new page slides in from
// the right along the two-segment forward curve while the page below moves a third of its
// width to the left; popping eases in and out. The pushed routes' shadows fade with them.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets

QtObject {
    id: transition
    required property Item view
    property int duration: 300

    readonly property Transition pushEnter: Transition {
        ParallelAnimation {
            NumberAnimation {
                property: "x"; from: transition.view.width; to: 0; duration: transition.duration
                easing.type: Easing.BezierSpline; easing.bezierCurve: MotionCurves.pageForward
            }
            NumberAnimation {
                property: "shadowProgress"; from: 0; to: 1; duration: transition.duration
                easing.type: Easing.BezierSpline; easing.bezierCurve: MotionCurves.lowerForward
            }
        }
    }
    readonly property Transition pushExit: Transition {
        NumberAnimation {
            property: "x"; from: 0; to: transition.view.width * MotionCurves.lowerPageShift
            duration: transition.duration
            easing.type: Easing.BezierSpline; easing.bezierCurve: MotionCurves.lowerForward
        }
    }
    readonly property Transition popEnter: Transition {
        NumberAnimation {
            property: "x"; from: transition.view.width * MotionCurves.lowerPageShift; to: 0
            duration: transition.duration
            easing.type: Easing.BezierSpline; easing.bezierCurve: MotionCurves.lowerBackward
        }
    }
    readonly property Transition popExit: Transition {
        ParallelAnimation {
            NumberAnimation {
                property: "x"; from: 0; to: transition.view.width; duration: transition.duration
                easing.type: Easing.BezierSpline; easing.bezierCurve: MotionCurves.pageBackward
            }
            NumberAnimation {
                property: "shadowProgress"; to: 0; duration: transition.duration
                easing.type: Easing.BezierSpline; easing.bezierCurve: MotionCurves.lowerBackward
            }
        }
    }
}
